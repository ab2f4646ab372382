/*
 * Decides from a snapshot of the inbound places whether a newcomer enters and which key leaves.
 * The unverified limit is tested first, then free room, and only then are recent deliverers set
 * aside and the rest tallied by group to find the one that gives way. The helpers hold pointers
 * into the caller's vector, so it must not change during the call; the eviction itself is left to
 * the caller.
 */
#include "net/connections/InboundPlaces.h"

#include <algorithm>
#include <map>
#include <set>

namespace orvane::net {

namespace {

// Per group: how many of `members` it holds and its newest arrival.
struct GroupTally {
    size_t count = 0;
    NetTime newest{};
    NetTime oldest = NetTime::max();
};

std::map<std::string, GroupTally> tallyByGroup(const std::vector<const InboundPlace*>& members) {
    std::map<std::string, GroupTally> tally;
    for (const InboundPlace* place : members) {
        GroupTally& group = tally[place->group];
        ++group.count;
        group.newest = std::max(group.newest, place->connectedAt);
        group.oldest = std::min(group.oldest, place->connectedAt);
    }
    return tally;
}

// The group holding most of `members`; ties by `tieBreak` (true: the first prefers its group).
template <typename TieBreak>
std::string largestGroup(const std::map<std::string, GroupTally>& tally, TieBreak&& tieBreak) {
    // Needs a non-empty tally, since the result is dereferenced. Groups still equal after the
    // tie-break resolve to the first name in map order.
    const auto best = std::max_element(tally.begin(), tally.end(), [&](const auto& a, const auto& b) {
        if (a.second.count != b.second.count) return a.second.count < b.second.count;
        // max_element asks whether a ranks below b, so b is passed first: a loses when the
        // tie-break prefers b.
        return tieBreak(b.second, a.second);
    });
    return best->first;
}

// Rule 1: the oldest not-yet-verified connection of the group holding most of them.
std::string oldestUnverifiedOfLargestGroup(const std::vector<const InboundPlace*>& unverified) {
    const std::string group = largestGroup(tallyByGroup(unverified),
                                           [](const GroupTally& a, const GroupTally& b) { return a.oldest < b.oldest; });
    const InboundPlace* oldest = nullptr;
    for (const InboundPlace* place : unverified) {
        if (place->group != group) continue;
        if (oldest == nullptr || place->connectedAt < oldest->connectedAt) oldest = place;
    }
    return oldest->key;
}

// The keys rule 3 keeps: the most recent block deliverers, one per group.
std::set<std::string> protectedDeliverers(const std::vector<InboundPlace>& places) {
    std::vector<const InboundPlace*> deliverers;
    for (const InboundPlace& place : places) {
        if (place.verified && place.lastDelivery) deliverers.push_back(&place);
    }
    std::sort(deliverers.begin(), deliverers.end(),
              [](const InboundPlace* a, const InboundPlace* b) { return *a->lastDelivery > *b->lastDelivery; });
    std::set<std::string> keys;
    std::set<std::string> groups;
    for (const InboundPlace* place : deliverers) {
        if (keys.size() >= kProtectedDeliverers) break;
        // The latest delivery comes first, so a group's first insert is its most recent deliverer:
        // with A at 50, A at 40 and B at 30, the keys of A at 50 and B are kept.
        if (groups.insert(place->group).second) keys.insert(place->key);
    }
    return keys;
}

}  // namespace

PlaceDecision decideInboundPlace(const std::vector<InboundPlace>& places) {
    std::vector<const InboundPlace*> unverified;
    for (const InboundPlace& place : places) {
        if (!place.verified) unverified.push_back(&place);
    }
    // Comes before the free-room test: with 20 unverified among 30 places, one still leaves
    // although 50 are free, so an unverified newcomer keeps that count at 20.
    if (unverified.size() >= kMaxUnverifiedPlaces) return {true, oldestUnverifiedOfLargestGroup(unverified)};
    if (places.size() < kMaxInboundPlaces) return {true, std::nullopt};

    const std::set<std::string> kept = protectedDeliverers(places);
    std::vector<const InboundPlace*> candidates;
    for (const InboundPlace& place : places) {
        if (!kept.contains(place.key)) candidates.push_back(&place);
    }
    if (candidates.empty()) return {false, std::nullopt};
    // Protected peers are absent from this tally, so a group with 5 places, one of them protected,
    // counts as 4.
    const std::string group = largestGroup(tallyByGroup(candidates),
                                           [](const GroupTally& a, const GroupTally& b) { return a.newest > b.newest; });
    const InboundPlace* chosen = nullptr;
    const auto before = [](const InboundPlace* a, const InboundPlace* b) {
        if (a->verified != b->verified) return !a->verified;
        return a->connectedAt > b->connectedAt;
    };
    for (const InboundPlace* place : candidates) {
        if (place->group != group) continue;
        if (chosen == nullptr || before(place, chosen)) chosen = place;
    }
    return {true, chosen->key};
}

}  // namespace orvane::net
