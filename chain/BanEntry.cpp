/*
 * Judges and updates a single ban record from the values passed in, with the caller supplying the
 * time. applyBan turns a severity into an end time, and isBanInForce combines the start, severity
 * and expiry tests.
 */
#include "chain/BanEntry.h"

#include <limits>

uint64_t banLengthSeconds(BanSeverity severity) {
    switch (severity) {
        case BanSeverity::MINOR: return 3600;
        case BanSeverity::MEDIUM: return 86400;
        case BanSeverity::SEVERE: return 604800;
    }
    // Reached when a number outside the enumerators was cast to the type.
    return 0;
}

std::string_view severityWord(BanSeverity severity) {
    switch (severity) {
        case BanSeverity::MINOR: return "MINOR";
        case BanSeverity::MEDIUM: return "MEDIUM";
        default: return "SEVERE";
    }
}

bool isKnownSeverity(BanSeverity severity) {
    const auto value = static_cast<uint8_t>(severity);
    return value >= static_cast<uint8_t>(BanSeverity::MINOR) && value <= static_cast<uint8_t>(BanSeverity::SEVERE);
}

// The comparison is strict: an end of 1000 still holds at 1000 and has expired at 1001.
bool isBanExpired(const BanEntry& entry, uint64_t now) { return entry.expiresAt != 0 && entry.expiresAt < now; }

bool isBanInForce(const BanEntry& entry, uint64_t now) {
    return entry.bannedAt != 0 && isKnownSeverity(entry.severity) && !isBanExpired(entry, now);
}

void applyBan(BanEntry& entry, BanSeverity severity, const std::string& reason, uint64_t now) {
    const uint64_t length = banLengthSeconds(severity);
    // A clock near the top of the range must not wrap the end into the past.
    const uint64_t room = std::numeric_limits<uint64_t>::max() - now;
    entry.bannedAt = now;
    // With 100 seconds of room and a length of 3600, the end becomes the largest uint64_t value.
    entry.expiresAt = now + (length < room ? length : room);
    entry.severity = severity;
    entry.reason = reason;
}

uint8_t countStrike(BanEntry& entry) {
    if (entry.strikes < std::numeric_limits<uint8_t>::max()) ++entry.strikes;
    return entry.strikes;
}
