/*
 * Keeps the process-wide counts of reserved payload bytes and decides whether a reservation may
 * grow. A reservation works out its host and group keys once, when built; reserve turns a request
 * into a Claim, judges it and adds it to the counters, and release takes the same amounts off.
 * Judging and counting share one hold of the mutex, so two threads cannot both take the last room.
 * What a reservation has charged follows from its byte count alone, so reserve and release must
 * agree on where small ends.
 */
#include "net/io/InboundBudget.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/NetworkGroup.h"

namespace orvane::net {

namespace {

// Every counter of the budget.
struct Budget {
    std::mutex mutex;
    std::atomic<uint64_t> total{0};                        // written under mutex
    uint64_t large = 0;                                    // mutex
    uint64_t inboundLarge = 0;                             // mutex
    std::unordered_map<std::string, uint64_t> byHost;      // mutex; no zero entries
    std::unordered_map<std::string, uint64_t> byGroup;     // mutex; no zero entries
};

Budget& budget() {
    static Budget shared;
    return shared;
}

// Own connections count against a share apart from the inbound ones of the same host.
constexpr const char* kOwnSharePrefix = "own ";

// Requires: caller holds budget().mutex.
uint64_t heldUnlocked(const std::unordered_map<std::string, uint64_t>& held, const std::string& key) {
    const auto entry = held.find(key);
    return entry == held.end() ? 0 : entry->second;
}

// Compares by subtraction because held + adding could wrap round to a small number; testing adding
// <= limit first keeps limit - adding from wrapping too. With a limit of 100 and 70 held, 30 more
// fits and 31 does not.
bool fitsUnder(uint64_t limit, uint64_t held, uint64_t adding) noexcept {
    return adding <= limit && held <= limit - adding;
}

// Takes off at most what the entry holds, so the unsigned count cannot wrap.
void giveBack(std::unordered_map<std::string, uint64_t>& held, const std::string& key, uint64_t bytes) noexcept {
    const auto entry = held.find(key);
    if (entry == held.end()) return;
    entry->second -= std::min(entry->second, bytes);
    if (entry->second == 0) held.erase(entry);
}

// A reservation of `bytes` more, as the counters see it. A reservation that
// grows past the small size counts all its bytes as large from then on.
struct Claim {
    const std::string& hostKey;
    const std::string& groupKey;
    bool inbound;
    uint64_t bytes;     // added to the total
    uint64_t largeAdd;  // added to the large counters and the shares
};

// With the small size at 65536: 40000 held and 20000 more stay small and give 0; 60000 held and
// 10000 more cross it and give all 70000, as the first 60000 were not yet counted as large; 70000
// held and 5000 more give just the 5000.
uint64_t largePart(uint64_t held, uint64_t bytes) noexcept {
    if (held + bytes <= kSmallPayloadBytes) return 0;
    return held > kSmallPayloadBytes ? bytes : held + bytes;
}

// Requires: caller holds budget().mutex.
BudgetAnswer judgeUnlocked(const Budget& shared, const Claim& claim) {
    // A claim with no large part skips the shares and the large limits and has to fit under the
    // total alone.
    if (claim.largeAdd > 0) {
        if (!claim.hostKey.empty() &&
            !fitsUnder(kInboundSharePerIp, heldUnlocked(shared.byHost, claim.hostKey), claim.largeAdd)) {
            return BudgetAnswer::ShareExhausted;
        }
        if (!claim.groupKey.empty() &&
            !fitsUnder(kInboundSharePerGroup, heldUnlocked(shared.byGroup, claim.groupKey), claim.largeAdd)) {
            return BudgetAnswer::GroupShareExhausted;
        }
        if (!fitsUnder(kLargePayloadLimit, shared.large, claim.largeAdd)) return BudgetAnswer::BudgetExhausted;
        if (claim.inbound && !fitsUnder(kInboundLargePayloadLimit, shared.inboundLarge, claim.largeAdd)) {
            return BudgetAnswer::BudgetExhausted;
        }
    }
    if (!fitsUnder(kInboundPayloadLimit, shared.total.load(), claim.bytes)) return BudgetAnswer::BudgetExhausted;
    return BudgetAnswer::Fits;
}

}  // namespace

uint64_t inboundPayloadReserved() noexcept { return budget().total.load(); }

// Looks under the plain host key, so own connections, filed under the prefixed key, are not in the
// answer.
uint64_t inboundPayloadReservedBy(const std::string& ip) {
    std::lock_guard lock(budget().mutex);
    return heldUnlocked(budget().byHost, orvane::hostKey(ip));
}

uint64_t inboundPayloadReservedByGroup(const std::string& ip) {
    std::lock_guard lock(budget().mutex);
    return heldUnlocked(budget().byGroup, orvane::networkGroup(ip));
}

InboundPayloadReservation::InboundPayloadReservation(std::string ip, PayloadSource source)
    : ip_(std::move(ip)), source_(source) {
    // Without an address both keys stay empty, and an empty key is skipped wherever shares are
    // judged, charged or given back.
    if (ip_.empty()) return;
    hostKey_ = source_ == PayloadSource::Inbound ? orvane::hostKey(ip_) : kOwnSharePrefix + orvane::hostKey(ip_);
    if (source_ == PayloadSource::Inbound) groupKey_ = orvane::networkGroup(ip_);
}

// The answer can be out of date once the mutex is let go, so reserve judges again.
BudgetAnswer InboundPayloadReservation::wouldFit(uint64_t bytes) const {
    Budget& shared = budget();
    std::lock_guard lock(shared.mutex);
    const bool inbound = source_ == PayloadSource::Inbound;
    return judgeUnlocked(shared, Claim{hostKey_, groupKey_, inbound, bytes, largePart(bytes_, bytes)});
}

BudgetAnswer InboundPayloadReservation::reserve(uint64_t bytes) {
    if (bytes == 0) return BudgetAnswer::Fits;
    Budget& shared = budget();
    std::lock_guard lock(shared.mutex);
    const bool inbound = source_ == PayloadSource::Inbound;
    const Claim claim{hostKey_, groupKey_, inbound, bytes, largePart(bytes_, bytes)};
    const BudgetAnswer answer = judgeUnlocked(shared, claim);
    if (answer != BudgetAnswer::Fits) return answer;
    if (claim.largeAdd > 0) {
        // The map entries are made before anything is counted: they may throw.
        if (!hostKey_.empty()) shared.byHost[hostKey_] += claim.largeAdd;
        if (!groupKey_.empty()) {
            try {
                shared.byGroup[groupKey_] += claim.largeAdd;
            } catch (...) {
                giveBack(shared.byHost, hostKey_, claim.largeAdd);
                throw;
            }
        }
        shared.large += claim.largeAdd;
        if (inbound) shared.inboundLarge += claim.largeAdd;
    }
    shared.total.fetch_add(bytes);
    bytes_ += bytes;
    return BudgetAnswer::Fits;
}

void InboundPayloadReservation::release() noexcept {
    if (bytes_ == 0) return;
    Budget& shared = budget();
    std::lock_guard lock(shared.mutex);
    // Above the small size largePart has charged every byte held, so bytes_ is exactly what the
    // large counters and shares carry for this reservation; at or below it nothing was charged
    // there.
    if (bytes_ > kSmallPayloadBytes) {
        if (!hostKey_.empty()) giveBack(shared.byHost, hostKey_, bytes_);
        if (!groupKey_.empty()) giveBack(shared.byGroup, groupKey_, bytes_);
        shared.large -= std::min(shared.large, bytes_);
        if (source_ == PayloadSource::Inbound) shared.inboundLarge -= std::min(shared.inboundLarge, bytes_);
    }
    shared.total.fetch_sub(bytes_);
    bytes_ = 0;
}

}  // namespace orvane::net
