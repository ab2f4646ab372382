// Small free helpers of the chain state: the time-stamped, coloured log line
// that the consensus code writes for validation, acceptance, retarget and
// halving events, the recursive directory creation of the start-up, and the
// CRC-32 behind the consensus checksum. No state and no lock of their own.
#pragma once

#include <cstdint>
#include <string>

namespace OrvaneNodeBoost {

// Writes "[<local time>] <level>: <message>" and a line feed to stderr and
// flushes; ERROR/FATAL, WARN/WARNING, INFO and DEBUG (exact case) get their
// colour around the level word, every other word none. The message is never
// read as a format. Throws std::runtime_error when the local time cannot be
// obtained; nothing is written then.
void logWithTimestamp(const std::string& level, const std::string& message);

// Creates `path` with every missing parent. True when the directory exists
// afterwards; a failure is logged at level ERROR and gives false, never throws.
[[nodiscard]] bool createDirectoryRecursive(const std::string& path);

// The standard CRC-32 (ISO-HDLC, as zlib computes it) of the bytes of `data`.
[[nodiscard]] uint32_t calculateCRC32(const std::string& data);

}  // namespace OrvaneNodeBoost
