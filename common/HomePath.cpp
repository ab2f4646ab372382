#include "common/HomePath.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string_view>

namespace {

namespace fs = std::filesystem;

void trimTrailing(std::string& text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

void trimLeadingBlanks(std::string& text) { text.erase(0, text.find_first_not_of(' ')); }

// The directory a "path=" setting names, or nothing when its value is empty.
std::optional<std::string> customDirectory(std::string_view setting) {
    std::string value(setting.substr(std::string_view("path=").size()));
    trimTrailing(value);
    if (value.empty()) return std::nullopt;
    trimLeadingBlanks(value);
    return value + "/.orvane";
}

// Follows the "[database]" section of the configuration file; later "path="
// lines override earlier ones. Throws on file-system errors.
std::string readDataDirectory(const std::string& configPath, const std::string& defaultDirectory) {
    std::string dataDirectory = defaultDirectory;
    if (!fs::exists(configPath)) return dataDirectory;
    std::ifstream config(configPath);
    if (!config.is_open()) return dataDirectory;

    bool inDatabaseSection = false;
    std::string line;
    while (std::getline(config, line)) {
        trimTrailing(line);
        if (!line.empty()) trimLeadingBlanks(line);
        if (line == "[database]") {
            inDatabaseSection = true;
        } else if (!line.empty() && line.front() == '[') {
            inDatabaseSection = false;
        } else if (inDatabaseSection && line.starts_with("path=")) {
            const std::optional<std::string> directory = customDirectory(line);
            if (!directory) continue;
            fs::create_directories(*directory);
            dataDirectory = *directory;
            std::cerr << "[DATA] Using custom database path: " << dataDirectory << '\n';
        }
    }
    return dataDirectory;
}

}  // namespace

std::string orvane::getDefaultDirectory() {
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.orvane";
}

std::string getHomePath(const std::string& name) {
    const std::string defaultDirectory = orvane::getDefaultDirectory();
    std::string dataDirectory = defaultDirectory;
    try {
        dataDirectory = readDataDirectory(defaultDirectory + "/config.wpk", defaultDirectory);
    } catch (const std::exception& error) {
        std::cerr << "[DATA] Error reading config.wpk: " << error.what() << ", using default path\n";
        dataDirectory = defaultDirectory;
    }
    fs::create_directories(dataDirectory);
    return name.empty() ? dataDirectory : dataDirectory + "/" + name;
}
