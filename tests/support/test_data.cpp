/*
 * Loads test data files, builds byte sequences and swaps HOME for a temporary directory. Missing
 * files and malformed hex end in exceptions, so a test cannot go on with partial data.
 */
#include "support/test_data.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace orvane::test {

std::filesystem::path dataPath(const std::string& name) { return std::filesystem::path(ORVANE_TEST_DATA_DIR) / name; }

nlohmann::json readJson(const std::string& name) {
    std::ifstream in(dataPath(name));
    if (!in) throw std::runtime_error("missing test data file " + name);
    return nlohmann::json::parse(in);
}

std::vector<uint8_t> unhex(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex in test data");
    };
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hex in test data");
    std::vector<uint8_t> bytes(text.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The high digit comes first: "7f" gives 7 * 16 + 15 = 127.
        bytes[i] = static_cast<uint8_t>(value(text[2 * i]) * 16 + value(text[2 * i + 1]));
    }
    return bytes;
}

std::vector<uint8_t> mod251Bytes(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
    return bytes;
}

TemporaryHome::TemporaryHome() {
    // An unset HOME is remembered apart from an empty one, so the destructor can unset it again.
    // The value is copied because setenv may invalidate the pointer.
    if (const char* home = std::getenv("HOME")) {
        hadHome_ = true;
        previousHome_ = home;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-home-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so pattern holds the real path
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    setenv("HOME", path_.c_str(), 1);
}

TemporaryHome::~TemporaryHome() {
    if (hadHome_) setenv("HOME", previousHome_.c_str(), 1);
    else unsetenv("HOME");
    // The overload with an error code reports a failed removal without throwing from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace orvane::test
