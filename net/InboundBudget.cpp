/*
 * Books payload bytes against two limits, the IP's share under a mutex and the process total in an
 * atomic. A reservation with an IP tests its share first, then raises the total, then its own
 * entry, all under the mutex; one without an IP touches only the total. Release takes back the
 * amount the reservation recorded.
 */
#include "net/InboundBudget.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace orvane::net {

namespace {

std::atomic<uint64_t> inboundPayloadBytes{0};

// The bytes reserved under each IP that holds any.
struct IpShares {
    std::mutex mutex;
    std::unordered_map<std::string, uint64_t> bytes;  // mutex; no zero entries
};

IpShares& ipShares() {
    static IpShares shares;
    return shares;
}

// Requires: caller holds ipShares().mutex.
uint64_t heldByLocked(const std::string& ip) {
    const auto& held = ipShares().bytes;
    const auto entry = held.find(ip);
    return entry == held.end() ? 0 : entry->second;
}

// Requires: caller holds ipShares().mutex.
bool fitsShareLocked(const std::string& ip, uint64_t bytes) {
    // With 40 MiB held, 72 - 40 leaves 32 MiB: a 32 MiB container fits, one byte more does not.
    // The std::min keeps the subtraction from wrapping.
    return bytes <= kInboundSharePerIp - std::min(kInboundSharePerIp, heldByLocked(ip));
}

bool fitsTotal(uint64_t bytes, uint64_t current) noexcept {
    // The limit is tested first so that the subtraction cannot wrap.
    return bytes <= kInboundPayloadLimit && kInboundPayloadLimit - bytes >= current;
}

bool reserveTotal(uint64_t bytes) noexcept {
    uint64_t current = inboundPayloadBytes.load();
    while (fitsTotal(bytes, current)) {
        // A failed exchange reloads `current`, so the limit is tested again against the new total.
        if (inboundPayloadBytes.compare_exchange_weak(current, current + bytes)) return true;
    }
    return false;
}

}  // namespace

uint64_t inboundPayloadReserved() noexcept { return inboundPayloadBytes.load(); }

uint64_t inboundPayloadReservedBy(const std::string& ip) {
    std::lock_guard lock(ipShares().mutex);
    return heldByLocked(ip);
}

BudgetAnswer InboundPayloadReservation::wouldFit(uint64_t bytes) const {
    if (!ip_.empty()) {
        std::lock_guard lock(ipShares().mutex);
        if (!fitsShareLocked(ip_, bytes)) return BudgetAnswer::ShareExhausted;
    }
    // A snapshot: other threads may reserve before the caller does, so reserve() can still refuse.
    return fitsTotal(bytes, inboundPayloadBytes.load()) ? BudgetAnswer::Fits : BudgetAnswer::BudgetExhausted;
}

BudgetAnswer InboundPayloadReservation::reserve(uint64_t bytes) {
    if (bytes == 0) return BudgetAnswer::Fits;
    if (ip_.empty()) {
        if (!reserveTotal(bytes)) return BudgetAnswer::BudgetExhausted;
        bytes_ += bytes;
        return BudgetAnswer::Fits;
    }
    IpShares& shares = ipShares();
    std::lock_guard lock(shares.mutex);
    if (!fitsShareLocked(ip_, bytes)) return BudgetAnswer::ShareExhausted;
    uint64_t& held = shares.bytes[ip_];  // made before anything is reserved: it may throw
    if (!reserveTotal(bytes)) {
        // Drops the entry just made, keeping the map free of zero entries.
        if (held == 0) shares.bytes.erase(ip_);
        return BudgetAnswer::BudgetExhausted;
    }
    held += bytes;
    bytes_ += bytes;
    return BudgetAnswer::Fits;
}

void InboundPayloadReservation::release() noexcept {
    if (bytes_ == 0) return;
    if (!ip_.empty()) {
        IpShares& shares = ipShares();
        std::lock_guard lock(shares.mutex);
        const auto entry = shares.bytes.find(ip_);
        if (entry != shares.bytes.end()) {
            entry->second -= std::min(entry->second, bytes_);
            if (entry->second == 0) shares.bytes.erase(entry);
        }
    }
    // Lowered after the share, so a reservation made in between may be refused early but cannot
    // pass the limit.
    inboundPayloadBytes.fetch_sub(bytes_);
    bytes_ = 0;
}

}  // namespace orvane::net
