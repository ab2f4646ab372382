// The token buckets that every message read from a peer is charged against,
// the cost of each message type and the bounded tables of buckets: one bucket
// per host and one per network group (common/NetworkGroup.h), so that a
// handful of addresses, or a whole IPv6 /64, cannot flood the node at the
// rate of as many peers. Pure functions and plain tables that the caller
// owns and locks (the network node keeps its limiter under `rateMutex`).
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "net/wire/MessageType.h"
#include "net/NetClock.h"

inline constexpr double kBucketCapacity = 100.0;
inline constexpr double kBucketRefillPerSecond = 10.0;
// A network group may send as much as four busy hosts: an honest range with a
// few peers behind it never meets its group limit, a range full of addresses
// gets no more than those four.
inline constexpr double kGroupBucketCapacity = 4 * kBucketCapacity;
inline constexpr double kGroupBucketRefillPerSecond = 4 * kBucketRefillPerSecond;
inline constexpr size_t kRateTableLimit = 4096;

// One host's (or one group's) allowance: up to `capacity` tokens, `refillPerSecond` more per second.
struct TokenBucket {
    double tokens = kBucketCapacity;
    double refillPerSecond = kBucketRefillPerSecond;
    std::optional<NetTime> lastRefill;  // the last charge; none for a bucket never charged
    double capacity = kBucketCapacity;
};

// The tokens a message of `type` with `payloadLength` bytes costs.
[[nodiscard]] double messageCost(MessageType type, size_t payloadLength) noexcept;

// Adds the tokens earned since the bucket's last charge, up to its capacity,
// and makes `now` its last charge.
void refillBucket(TokenBucket& bucket, NetTime now) noexcept;

// Refills the bucket for the time since its last charge, then takes `cost`
// when it has that many tokens. The refill stays even when it refuses.
[[nodiscard]] bool chargeBucket(TokenBucket& bucket, double cost, NetTime now) noexcept;

// Buckets by key, at most `limit` of them. A full table never turns a new key
// away: the bucket charged least recently gives way to it, so that a crowd of
// addresses that each sent one frame cannot lock every newcomer out. The key
// that gives way loses nothing it could use: it comes back with a fresh bucket.
class RateBucketTable {
public:
    // New keys get a copy of `fresh`.
    explicit RateBucketTable(TokenBucket fresh, size_t limit = kRateTableLimit) : fresh_(fresh), limit_(limit) {}
    // The index points into the order list: a copy would point into the original.
    RateBucketTable(const RateBucketTable&) = delete;
    RateBucketTable& operator=(const RateBucketTable&) = delete;

    // The bucket of `key`, made fresh when it has none, now the most recently
    // charged; may first drop the least recently charged bucket.
    [[nodiscard]] TokenBucket& bucketFor(const std::string& key);

    [[nodiscard]] size_t size() const noexcept { return index_.size(); }
    [[nodiscard]] bool contains(const std::string& key) const { return index_.contains(key); }
    void clear() noexcept {
        index_.clear();
        order_.clear();
    }

private:
    using Entry = std::pair<std::string, TokenBucket>;
    TokenBucket fresh_;
    size_t limit_;
    std::list<Entry> order_;                                         // most recently charged first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;  // every entry of order_
};

// The limits of the inbound connections: a message is charged to its host
// (an IPv4 address, an IPv6 /64) and to its network group, both or neither.
struct RateLimiter {
    RateBucketTable hosts{TokenBucket{}};
    RateBucketTable groups{TokenBucket{kGroupBucketCapacity, kGroupBucketRefillPerSecond, std::nullopt,
                                       kGroupBucketCapacity}};

    // Charges `cost` to the host and the group of the address `ip`; false,
    // with no tokens taken, when either lacks them.
    [[nodiscard]] bool charge(const std::string& ip, double cost, NetTime now);
};
