/*
 * Prices messages in tokens by type and size, and charges them to token buckets that refill with
 * elapsed time. A charge looks up the buckets of the host and of its network group, refills both,
 * then takes the cost from both or from neither. The tables stay bounded by dropping the bucket
 * used longest ago. No lock is taken here, so callers must serialise charges on the same tables.
 */
#include "net/RateLimit.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "common/NetworkGroup.h"

double messageCost(MessageType type, size_t payloadLength) noexcept {
    const double length = static_cast<double>(payloadLength);
    switch (type) {
        case MessageType::PING:
        case MessageType::PING_ACK:
        case MessageType::GET_LATEST_BLOCK_INFO:
        case MessageType::LATEST_BLOCK_INFO_RESPONSE:
            return 0.25;
        case MessageType::BLOCK_DATA_LZ4:
        case MessageType::BLOCKS_DATA_LZ4:
        case MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4:
            // A payload of 2 MiB costs 1 + 2 = 3 tokens.
            return 1.0 + length / 1048576.0;
        case MessageType::TRANSACTION:
            return 20.0 + length / 4096.0;
        case MessageType::GET_BLOCKS_FROM_INDEX:
        case MessageType::GET_BLOCK_BY_INDEX:
            return 2.0;
        case MessageType::GET_DATA:
            return 10.0;
        case MessageType::GET_UTXO_SNAPSHOT:
        case MessageType::UTXO_SNAPSHOT_LZ4:
            return 40.0;
        case MessageType::HEADERS:
        case MessageType::MERKLE_PROOF:
            return 1.0;
        case MessageType::GET_ADDRESS_HISTORY:
            return 30.0;
        default:
            return 5.0;
    }
}

void refillBucket(TokenBucket& bucket, NetTime now) noexcept {
    if (bucket.lastRefill) {
        // Threads read the clock before they queue for the table, so a charge may carry an
        // earlier time than the one before it: that adds nothing and takes nothing away.
        if (now < *bucket.lastRefill) now = *bucket.lastRefill;
        const double elapsed = std::chrono::duration<double>(now - *bucket.lastRefill).count();
        bucket.tokens = std::min(bucket.capacity, bucket.tokens + elapsed * bucket.refillPerSecond);
    }
    // The first refill only starts the clock; the tokens stay as they were.
    bucket.lastRefill = now;
}

bool chargeBucket(TokenBucket& bucket, double cost, NetTime now) noexcept {
    refillBucket(bucket, now);
    if (cost > bucket.tokens) return false;
    bucket.tokens -= cost;
    return true;
}

TokenBucket& RateBucketTable::bucketFor(const std::string& key) {
    if (const auto found = index_.find(key); found != index_.end()) {
        // Splicing relinks the node without moving it, so the iterator held in the index stays
        // valid.
        order_.splice(order_.begin(), order_, found->second);
        return found->second->second;
    }
    if (limit_ == 0) throw std::length_error("rate table without room");
    if (index_.size() >= limit_) {
        // The index entry goes first, because its key is read from the list node.
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(key, fresh_);
    try {
        index_.emplace(key, order_.begin());
    } catch (...) {
        // List and index must hold the same keys, so a failed insert takes its node back out.
        order_.pop_front();
        throw;
    }
    return order_.front().second;
}

bool RateLimiter::charge(const std::string& ip, double cost, NetTime now) {
    TokenBucket& host = hosts.bucketFor(orvane::hostKey(ip));
    TokenBucket& group = groups.bucketFor(orvane::networkGroup(ip));
    refillBucket(host, now);
    refillBucket(group, now);
    // Both are tested before either pays: a cost of 5 against 8 host and 3 group tokens is
    // refused, and the host keeps its 8.
    if (cost > host.tokens || cost > group.tokens) return false;
    host.tokens -= cost;
    group.tokens -= cost;
    return true;
}
