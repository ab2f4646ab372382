// The per-IP token buckets that every message read from a peer is charged
// against, the cost of each message type and the bounded table of buckets.
// Pure functions over a bucket or a table the caller owns and locks (the
// network node keeps its table under `rateMutex`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/wire/MessageType.h"
#include "net/NetClock.h"

// One IP's allowance: up to 100 tokens, 10 more per second.
struct TokenBucket {
    double tokens = 100.0;
    double refillPerSecond = 10.0;
    std::optional<NetTime> lastRefill;  // the last charge; none for a bucket never charged
};

inline constexpr double kBucketCapacity = 100.0;
inline constexpr size_t kRateTableLimit = 4096;

// The tokens a message of `type` with `payloadLength` bytes costs.
[[nodiscard]] double messageCost(MessageType type, size_t payloadLength) noexcept;

// Refills the bucket for the time since its last charge, then takes `cost`
// when it has that many tokens. The refill stays even when it refuses.
[[nodiscard]] bool chargeBucket(TokenBucket& bucket, double cost, NetTime now) noexcept;

// Charges `cost` to the bucket of `ip`, creating a full bucket for a new IP.
// A full table (4096 IPs) first drops the buckets idle for more than 15
// minutes, at most once a minute; a new IP that still finds no room is refused.
[[nodiscard]] bool chargeBucketTable(std::unordered_map<std::string, TokenBucket>& buckets,
                                     std::optional<NetTime>& lastPrune, const std::string& ip, double cost,
                                     NetTime now);
