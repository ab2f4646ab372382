// How the ban table stays bounded, in memory and in its file. A ban is dear
// to lose and a strike counter is cheap, so the two are bounded apart:
// counters by age (the counter struck least recently gives way first), bans
// by a stated priority when more are in force than there is room for. Pure
// rules and one small ordered set; the chain state holds them under banMutex.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/BanEntry.h"

// Bans the chain state holds in memory. Beyond it the ban that ranks last
// gives way; bans in the file are bounded more tightly (kMaxActiveBans).
inline constexpr size_t kMaxBansInMemory = 4096;

// The priority of bans, first kept first: a ban in force before one that has
// ended; then the more severe; then one without an end before one with an
// end, and the later end first; then the later ban first. Two bans this
// order does not tell apart are equal in rank.
[[nodiscard]] bool banOutranks(const BanEntry& a, const BanEntry& b, uint64_t now);

// Strike counters ordered by their latest strike, oldest first. Every
// operation is constant time, so a crowd of counters costs no scan.
class StrikeCounterAges {
public:
    // Makes `ip` the newest, adding it when absent.
    void touch(const std::string& ip);
    // Forgets `ip`; false when it was not held.
    bool remove(const std::string& ip);
    // The counter struck least recently. Requires: not empty.
    [[nodiscard]] const std::string& oldest() const { return order_.front(); }
    [[nodiscard]] std::vector<std::string> oldestFirst() const { return {order_.begin(), order_.end()}; }
    [[nodiscard]] size_t size() const noexcept { return order_.size(); }
    [[nodiscard]] bool empty() const noexcept { return order_.empty(); }
    void clear() noexcept;

private:
    std::list<std::string> order_;  // oldest first
    std::unordered_map<std::string, std::list<std::string>::iterator> where_;
};
