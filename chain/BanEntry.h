// One peer's ban record and the ban lengths. The chain state keeps a table of
// them keyed by the peer's bare IP text (`Node::banList`, under `banMutex`).
#pragma once

#include <cstdint>
#include <string>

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
