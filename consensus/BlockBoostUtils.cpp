/*
 * Turns codes, messages and times into finished text and hands it back to the caller; only a
 * failed random block id makes it write a line itself, on stderr. Error and warning lines go
 * through formatLine, while info lines and block times share localText. That helper throws on
 * failure, so each caller can choose its own fallback text. Local time comes from localTimeSafe,
 * which fills a struct the caller owns.
 */
#include "consensus/BlockBoostUtils.h"

#include <iostream>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace BlockBoostUtils {
namespace {

// Substitutes code and message into a two-placeholder format; on a format
// failure the line is assembled by hand with the reason behind it.
std::string formatLine(const char* format, const char* classWord, const std::string& code,
                       const std::string& message) {
    try {
        // The message is an argument and not part of the format, so a percent sign inside it is
        // copied as it stands.
        return (boost::format(format) % code % message).str();
    } catch (const std::exception& error) {
        return std::string(classWord) + " " + code + ": " + message + " (format error: " + error.what() + ")";
    }
}

// The local time as "%Y-%m-%d %H:%M:%S"; throws with `failure` when it cannot be converted.
std::string localText(std::time_t time, const char* failure) {
    std::tm local{};
    if (!localTimeSafe(time, local)) throw std::runtime_error(failure);
    char text[32];
    // A four-digit year gives 19 characters plus the terminator. strftime returns 0 when the text
    // does not fit, and the buffer must not be read then.
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) throw std::runtime_error(failure);
    return text;
}

}  // namespace

bool localTimeSafe(std::time_t time, std::tm& out) noexcept { return localtime_r(&time, &out) != nullptr; }

std::string formatError(const std::string& code, const std::string& message) {
    return formatLine("[BLOCK ERROR] %1%: %2%", "[BLOCK ERROR]", code, message);
}

std::string formatWarning(const std::string& code, const std::string& message) {
    return formatLine("[BLOCK WARNING] %1%: %2%", "[BLOCK WARNING]", code, message);
}

std::string formatInfo(const std::string& code, const std::string& message) {
    try {
        const std::string now = localText(std::time(nullptr), "Cannot convert log timestamp");
        return (boost::format("[BLOCK INFO %1%] %2%: %3%") % now % code % message).str();
    } catch (const std::exception& error) {
        return "[BLOCK INFO] " + code + ": " + message + " (timestamp error: " + error.what() + ")";
    }
}

std::string formatTimestamp(int64_t unixSeconds) {
    try {
        return localText(static_cast<std::time_t>(unixSeconds), "Cannot convert block timestamp");
    } catch (...) {
        return "Invalid timestamp";
    }
}

std::string generateBlockId() {
    try {
        boost::uuids::random_generator generator;
        return "block_" + boost::uuids::to_string(generator());
    } catch (const std::exception& error) {
        std::cerr << formatError("BLOCK_ID_GENERATION", error.what()) << '\n';
        // Boost drops the fraction when the microseconds are zero, so the length of this fallback
        // varies.
        return "block_" + boost::posix_time::to_iso_string(boost::posix_time::microsec_clock::local_time());
    }
}

}  // namespace BlockBoostUtils
