#include "common/HomePath.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;

void trimTrailing(std::string& text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

void trimLeadingBlanks(std::string& text) { text.erase(0, text.find_first_not_of(' ')); }

void trimBlanks(std::string& text) {
    trimTrailing(text);
    trimLeadingBlanks(text);
}

// The value of a "path" line ("path=/x", "path = /x"), or nothing for any
// other line; the key is exact, lower case, blanks around "=" allowed.
std::optional<std::string> pathValue(const std::string& line) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    std::string key = line.substr(0, equals);
    trimBlanks(key);
    if (key != "path") return std::nullopt;
    std::string value = line.substr(equals + 1);
    trimBlanks(value);
    return value;
}

// The base directory a "path" value names, "~" and a leading "~/" read as
// HOME as a shell would; nothing for an empty value. Throws, naming the
// value, for "~user" and for "~" without a HOME.
std::optional<std::string> customBase(const std::string& value) {
    if (value.empty()) return std::nullopt;
    if (value.front() != '~') return value;
    const char* home = std::getenv("HOME");
    if (value != "~" && !value.starts_with("~/")) {
        throw std::runtime_error("config.wpk: path=" + value +
                                 " names another user's home; write the directory in full");
    }
    if (home == nullptr || *home == '\0') {
        throw std::runtime_error("config.wpk: path=" + value + " starts with ~ but HOME is not set");
    }
    return std::string(home) + value.substr(1);
}

// Follows the "[database]" section of the configuration file; later "path"
// lines override earlier ones. Throws std::runtime_error, with one line
// that says what is wrong, for a file that exists but cannot be read or a
// value that names no usable place.
std::string readDataDirectory(const std::string& configPath, const std::string& defaultDirectory) {
    std::string dataDirectory = defaultDirectory;
    std::error_code error;
    if (!fs::exists(configPath, error)) return dataDirectory;
    std::ifstream config(configPath);
    if (!config.is_open()) throw std::runtime_error(configPath + " exists but cannot be read");

    bool inDatabaseSection = false;
    std::string line;
    while (std::getline(config, line)) {
        trimTrailing(line);
        if (!line.empty()) trimLeadingBlanks(line);
        if (line == "[database]") {
            inDatabaseSection = true;
        } else if (!line.empty() && line.front() == '[') {
            inDatabaseSection = false;
        } else if (inDatabaseSection) {
            const std::optional<std::string> value = pathValue(line);
            if (!value) continue;
            const std::optional<std::string> base = customBase(*value);
            if (!base) continue;
            dataDirectory = *base + "/.orvane";
            std::cerr << "[DATA] Using custom database path: " << dataDirectory << '\n';
        }
    }
    return dataDirectory;
}

}  // namespace

std::string orvane::getDefaultDirectory() {
    // An empty HOME is no directory: it would put the node in "/.orvane".
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.orvane";
}

std::string getHomePath(const std::string& name) {
    const std::string defaultDirectory = orvane::getDefaultDirectory();
    // A configured directory that cannot be used is never swapped for the
    // default one: the node would run on a new empty store beside the real one.
    const std::string dataDirectory = readDataDirectory(defaultDirectory + "/config.wpk", defaultDirectory);
    if (dataDirectory == defaultDirectory) {
        fs::create_directories(dataDirectory);
    } else {
        std::error_code error;
        fs::create_directories(dataDirectory, error);
        if (error) {
            throw std::runtime_error("config.wpk: the data directory " + dataDirectory +
                                     " cannot be used: " + error.message());
        }
    }
    return name.empty() ? dataDirectory : dataDirectory + "/" + name;
}

std::string orvane::dataDirectoryProblem() {
    try {
        (void)getHomePath("");
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}
