// One peer's ban record, the ban lengths and the rules that judge a record
// at a given Unix time. The chain state keeps a table of these keyed by the
// peer's bare IP text (`Node::banList`, under `banMutex`); the rules here are
// pure so that the table's behaviour can be checked at any clock reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class BanSeverity : uint8_t {
    MINOR = 1,   // one hour
    MEDIUM = 2,  // 24 hours
    SEVERE = 3,  // seven days
};

struct BanEntry {
    uint64_t bannedAt = 0;   // Unix seconds of the latest ban; 0 = never banned (a strike counter)
    uint64_t expiresAt = 0;  // Unix seconds the ban ends; 0 on a banned entry = never
    BanSeverity severity = BanSeverity::MINOR;
    uint8_t strikes = 0;     // stops at 255
    std::string reason;      // given with the latest ban
};

// The strike at which a peer is banned, and the severity it gets.
inline constexpr uint8_t kStrikesToBan = 3;
inline constexpr BanSeverity kStrikeBanSeverity = BanSeverity::MEDIUM;

// Seconds a ban of this severity lasts; 0 for a value outside MINOR..SEVERE.
[[nodiscard]] uint64_t banLengthSeconds(BanSeverity severity);

// "MINOR", "MEDIUM", or "SEVERE" for every other value.
[[nodiscard]] std::string_view severityWord(BanSeverity severity);

// True for MINOR, MEDIUM and SEVERE.
[[nodiscard]] bool isKnownSeverity(BanSeverity severity);

// A ban is in force when one has been set (bannedAt not 0) with a known
// severity and it has no end or its end is not earlier than `now`, so it
// still holds during its last second. A strike counter never is.
[[nodiscard]] bool isBanInForce(const BanEntry& entry, uint64_t now);

// An entry with an end that lies before `now`. Expired entries stay in the
// table but are no longer written to the ban file.
[[nodiscard]] bool isBanExpired(const BanEntry& entry, uint64_t now);

// Sets a ban from `now` on: times, severity and reason; the strikes stay.
void applyBan(BanEntry& entry, BanSeverity severity, const std::string& reason, uint64_t now);

// Counts one strike, stopping at 255; returns the new count.
uint8_t countStrike(BanEntry& entry);
