// Shared helpers of the test programs: the known-answer files under
// tests/data, a hex decoder that does not depend on the code under test,
// and a temporary HOME for anything that touches the data directory.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::test {

// Path of a file under tests/data.
[[nodiscard]] std::filesystem::path dataPath(const std::string& name);

// The parsed JSON file under tests/data.
[[nodiscard]] nlohmann::json readJson(const std::string& name);

// Hex to bytes, independent of the project's own helpers; aborts the test on bad input.
[[nodiscard]] std::vector<uint8_t> unhex(const std::string& text);

// Bytes whose i-th value is i mod 251, the pattern of the published vector sets.
[[nodiscard]] std::vector<uint8_t> mod251Bytes(size_t length);

// The what() text of the exception the call throws, or "" when it throws none.
template <typename Call>
[[nodiscard]] std::string errorOf(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// A fresh directory that HOME points to for the object's lifetime.
class TemporaryHome {
public:
    TemporaryHome();
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    std::string previousHome_;
    bool hadHome_ = false;
};

}  // namespace orvane::test
