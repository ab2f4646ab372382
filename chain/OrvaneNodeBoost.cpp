/*
 * Writes coloured log lines to stderr, creates directory trees and computes a CRC-32. A log line
 * is assembled completely from the local time, the level's colour and the message before it is
 * written in one go. Directory creation reports its failures through that same log and otherwise
 * only by its result.
 */
#include "chain/OrvaneNodeBoost.h"

#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/crc.hpp>
#include <boost/format.hpp>

namespace OrvaneNodeBoost {
namespace {

// The current local time as 2026-05-04T13:02:11: whole seconds, no zone.
std::string localTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own buffer, so threads logging at once do not share a result as they
    // would with localtime.
    if (localtime_r(&now, &local) == nullptr) {
        throw std::runtime_error("could not convert calendar time to local time");
    }
    char text[32];
    const size_t length = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &local);
    // Zero means the text did not fit; a four-digit year needs 19 characters plus the terminator.
    if (length == 0) throw std::runtime_error("could not convert calendar time to local time");
    return std::string(text, length);
}

// The views must point at storage that outlives the call, as the literals in colourOf do.
struct LevelColour {
    std::string_view open;
    std::string_view close;
};

LevelColour colourOf(const std::string& level) {
    static constexpr std::string_view kReset = "\x1b[0m";
    if (level == "ERROR" || level == "FATAL") return {"\x1b[1;31m", kReset};
    if (level == "WARN" || level == "WARNING") return {"\x1b[1;33m", kReset};
    if (level == "INFO") return {"\x1b[1;32m", kReset};
    if (level == "DEBUG") return {"\x1b[1;36m", kReset};
    return {};
}

}  // namespace

void logWithTimestamp(const std::string& level, const std::string& message) {
    // Taken first, so a failing clock conversion throws before anything is written.
    const std::string stamp = localTimeStamp();
    const LevelColour colour = colourOf(level);
    std::string line;
    try {
        // The message is an argument, so a percent sign in it stays literal. Boost throws when
        // arguments and placeholders differ in number, hence the empty string for the sixth.
        line = (boost::format("%s[%s] %s%s: %s%s") % colour.open % stamp % level % colour.close % message % "").str();
    } catch (const boost::io::format_error& error) {
        line = "[" + stamp + "] " + level + ": " + message + " (format error: " + error.what() + ")";
    }
    line += '\n';
    std::cerr << line << std::flush;
}

bool createDirectoryRecursive(const std::string& path) {
    try {
        std::error_code error;
        // The returned bool is ignored because it is also false for a directory that already
        // exists; only the error code tells failure.
        std::filesystem::create_directories(path, error);
        if (error) {
            logWithTimestamp("ERROR",
                             (boost::format("Failed to create directory %s: %s") % path % error.message()).str());
            return false;
        }
        return true;
    } catch (const std::filesystem::filesystem_error& error) {
        logWithTimestamp("ERROR",
                         (boost::format("Filesystem error creating directory %s: %s") % path % error.what()).str());
        return false;
    }
}

uint32_t calculateCRC32(const std::string& data) {
    // Covers data.size() bytes, embedded nulls included; "123456789" gives 0xCBF43926 and empty
    // input 0.
    boost::crc_32_type crc;
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

}  // namespace OrvaneNodeBoost
