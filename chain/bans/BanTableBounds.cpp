/*
 * Ranks bans by comparing tuples field by field, and orders counters in a list whose positions a
 * map holds by address; both must change together.
 */
#include "chain/bans/BanTableBounds.h"

#include <iterator>
#include <tuple>

namespace {

// A key that sorts the higher-ranked ban as the greater one.
auto rankKey(const BanEntry& entry, uint64_t now) {
    const bool inForce = isBanInForce(entry, now);
    const bool endless = entry.expiresAt == 0;
    // An endless ban has expiresAt 0, which alone would compare as the earliest end, so the
    // `endless` flag stands before it.
    return std::make_tuple(inForce, static_cast<uint8_t>(entry.severity), endless, entry.expiresAt, entry.bannedAt);
}

}  // namespace

bool banOutranks(const BanEntry& a, const BanEntry& b, uint64_t now) { return rankKey(a, now) > rankKey(b, now); }

void StrikeCounterAges::touch(const std::string& ip) {
    if (const auto found = where_.find(ip); found != where_.end()) {
        // Splicing moves the node itself, so the iterator stored in where_ stays valid.
        order_.splice(order_.end(), order_, found->second);
        return;
    }
    order_.push_back(ip);
    where_.emplace(ip, std::prev(order_.end()));
}

bool StrikeCounterAges::remove(const std::string& ip) {
    const auto found = where_.find(ip);
    if (found == where_.end()) return false;
    order_.erase(found->second);
    where_.erase(found);
    return true;
}

void StrikeCounterAges::clear() noexcept {
    order_.clear();
    where_.clear();
}
