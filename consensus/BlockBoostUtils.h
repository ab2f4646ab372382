// Builders of the block model's one-line reports ("[BLOCK ERROR] CODE: msg",
// "[BLOCK WARNING] ...", "[BLOCK INFO <local time>] ..."), block time stamps
// and mining-session identifiers. Stateless; callers write the lines, each
// followed by a line feed. No function lets an exception out.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace BlockBoostUtils {

// "[BLOCK ERROR] " code ": " message; the message is inserted literally.
[[nodiscard]] std::string formatError(const std::string& code, const std::string& message);

// "[BLOCK WARNING] " code ": " message.
[[nodiscard]] std::string formatWarning(const std::string& code, const std::string& message);

// "[BLOCK INFO YYYY-MM-DD HH:MM:SS] " code ": " message, in local time; without
// the time stamp and with the reason appended when the clock cannot be read.
[[nodiscard]] std::string formatInfo(const std::string& code, const std::string& message);

// The local time of a Unix time as "%Y-%m-%d %H:%M:%S", or "Invalid timestamp".
[[nodiscard]] std::string formatTimestamp(int64_t unixSeconds);

// "block_" and a random version-4 UUID; falls back to the local time when no
// random bytes can be had (and reports that on stderr).
[[nodiscard]] std::string generateBlockId();

// Reentrant local-time conversion; true on success.
[[nodiscard]] bool localTimeSafe(std::time_t time, std::tm& out) noexcept;

}  // namespace BlockBoostUtils
