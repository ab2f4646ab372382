/*
 * Registers a global GoogleTest environment during static initialization, through the pointer
 * g_environment. testHome reads the directory from that same object, which holds one only between
 * SetUp and TearDown.
 */
#include "testkit/TestProcess.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "chain/UtxoLeafDigests.h"
#include "support/test_data.h"

namespace orvane::testkit {
namespace {

class TestProcessEnvironment : public testing::Environment {
public:
    void SetUp() override {
        UtxoLeafDigests::setSelfCheck(true);
        home_.emplace();
        // An unset TZ leaves previousZone_ empty, and TearDown then unsets the variable instead of
        // setting it to an empty text.
        if (const char* zone = std::getenv("TZ")) previousZone_ = zone;
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void TearDown() override {
        if (previousZone_) setenv("TZ", previousZone_->c_str(), 1);
        else unsetenv("TZ");
        // The C library takes up a changed TZ here, so this call must follow the setenv or
        // unsetenv.
        tzset();
        home_.reset();
    }

    [[nodiscard]] const std::optional<test::TemporaryHome>& home() const noexcept { return home_; }

private:
    std::optional<test::TemporaryHome> home_;
    std::optional<std::string> previousZone_;
};

// GoogleTest owns the environment once it is registered.
TestProcessEnvironment* const g_environment = [] {
    auto* environment = new TestProcessEnvironment;
    testing::AddGlobalTestEnvironment(environment);
    return environment;
}();

}  // namespace

const std::filesystem::path& testHome() {
    if (!g_environment->home()) throw std::logic_error("the test process has no temporary HOME outside the tests");
    return g_environment->home()->path();
}

}  // namespace orvane::testkit
