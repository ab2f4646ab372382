#include "net/RateLimit.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace {

using std::chrono::seconds;

constexpr seconds kPruneInterval{60};
constexpr seconds kIdleBucketAge{900};

}  // namespace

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

bool chargeBucket(TokenBucket& bucket, double cost, NetTime now) noexcept {
    if (bucket.lastRefill) {
        // Threads read the clock before they queue for the table, so a charge may carry an
        // earlier time than the one before it: that adds nothing and takes nothing away.
        if (now < *bucket.lastRefill) now = *bucket.lastRefill;
        const double elapsed = std::chrono::duration<double>(now - *bucket.lastRefill).count();
        bucket.tokens = std::min(kBucketCapacity, bucket.tokens + elapsed * bucket.refillPerSecond);
    }
    bucket.lastRefill = now;
    if (cost > bucket.tokens) return false;
    bucket.tokens -= cost;
    return true;
}

bool chargeBucketTable(std::unordered_map<std::string, TokenBucket>& buckets, std::optional<NetTime>& lastPrune,
                       const std::string& ip, double cost, NetTime now) {
    auto found = buckets.find(ip);
    if (found == buckets.end()) {
        if (buckets.size() >= kRateTableLimit) {
            if (lastPrune && now - *lastPrune < kPruneInterval) return false;
            std::erase_if(buckets, [now](const auto& entry) {
                const auto& last = entry.second.lastRefill;
                return last && now - *last > kIdleBucketAge;
            });
            lastPrune = now;
            if (buckets.size() >= kRateTableLimit) return false;
        }
        found = buckets.emplace(ip, TokenBucket{}).first;
    }
    return chargeBucket(found->second, cost, now);
}
