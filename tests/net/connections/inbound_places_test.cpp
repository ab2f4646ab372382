// The inbound place rule: which connection gives way to a newcomer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/connections/InboundPlaces.h"

namespace {

using namespace std::chrono_literals;
using orvane::net::decideInboundPlace;
using orvane::net::InboundPlace;
using orvane::net::kMaxInboundPlaces;
using orvane::net::kMaxUnverifiedPlaces;

const NetTime kStart{};

// `count` places of `group`, connected one second apart from `first` on, keys "<prefix><i>".
std::vector<InboundPlace> placesOf(const std::string& prefix, const std::string& group, size_t count, bool verified,
                                   NetTime first) {
    std::vector<InboundPlace> out;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(InboundPlace{prefix + std::to_string(i), group, verified, first + std::chrono::seconds(i), {}});
    }
    return out;
}

std::vector<InboundPlace> joined(std::vector<std::vector<InboundPlace>> parts) {
    std::vector<InboundPlace> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(InboundPlacesTest, WhoGivesWay) {
    // Honest verified peers, one per group, connected early.
    const auto honest = [](size_t count) {
        std::vector<InboundPlace> out;
        for (size_t i = 0; i < count; ++i) {
            out.push_back(InboundPlace{"honest" + std::to_string(i), "g" + std::to_string(i), true, kStart, {}});
        }
        return out;
    };
    const struct Case {
        const char* name;
        std::vector<InboundPlace> places;
        bool admit;
        std::string evicted;  // "" for none
    } cases[] = {
        {"room and few unverified: nobody gives way", joined({honest(10), placesOf("s", "a", 5, false, kStart)}), true,
         ""},
        {"unverified at their limit: the oldest of the largest unverified group",
         joined({honest(3), placesOf("old", "b", 2, false, kStart), placesOf("s", "a", kMaxUnverifiedPlaces - 2, false,
                                                                              kStart + 10s)}),
         true, "s0"},
        {"unverified limit, equal groups: the group with the oldest",
         joined({placesOf("x", "a", kMaxUnverifiedPlaces / 2, false, kStart + 5s),
                 placesOf("y", "b", kMaxUnverifiedPlaces / 2, false, kStart + 1s)}),
         true, "y0"},
        {"all places verified: the newest of the largest group",
         joined({honest(20), placesOf("atk", "a", kMaxInboundPlaces - 20, true, kStart + 100s)}), true,
         "atk" + std::to_string(kMaxInboundPlaces - 21)},
        {"four attacking groups of twenty: one of theirs, never an honest peer",
         joined({placesOf("p", "a", 20, true, kStart + 1s), placesOf("q", "b", 20, true, kStart + 2s),
                 placesOf("r", "c", 20, true, kStart + 3s), placesOf("t", "d", 20, true, kStart + 4s)}),
         true, "t19"},
        {"full, the largest group half unverified: its newest unverified first",
         joined({honest(60), placesOf("v", "a", 10, true, kStart + 50s), placesOf("u", "a", 10, false, kStart + 1s)}),
         true, "u9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decision = decideInboundPlace(c.places);
        EXPECT_EQ(decision.admit, c.admit);
        EXPECT_EQ(decision.evict.value_or(""), c.evicted);
    }
}

// Peers that delivered the latest blocks keep their places, one per group.
TEST(InboundPlacesTest, RecentBlockDeliverersKeepTheirPlaces) {
    std::vector<InboundPlace> places = placesOf("atk", "a", kMaxInboundPlaces - 1, true, kStart);
    places.push_back(InboundPlace{"miner", "a", true, kStart + 500s, kStart + 600s});
    // "miner" is the newest of the largest group, but delivered a block.
    EXPECT_EQ(decideInboundPlace(places).evict.value_or(""), "atk" + std::to_string(kMaxInboundPlaces - 2));

    // Deliverers of one group are protected once: the older delivery is not.
    places.back().lastDelivery = kStart + 600s;
    places[0].lastDelivery = kStart + 10s;
    places[0].connectedAt = kStart + 900s;  // now the newest
    EXPECT_EQ(decideInboundPlace(places).evict.value_or(""), "atk0");

}

// Hosts in a few groups cannot keep a newcomer from another group out: each
// newcomer is admitted, and what it pushes out is theirs, however often they reconnect.
TEST(InboundPlacesTest, ANewcomerFromAnotherGroupIsNeverPushedOutByAFewGroups) {
    for (const size_t groups : {1u, 4u, 16u}) {
        SCOPED_TRACE(groups);
        std::vector<InboundPlace> places;
        NetTime clock = kStart;
        for (size_t i = 0; i < kMaxInboundPlaces; ++i) {
            places.push_back(InboundPlace{"atk" + std::to_string(i), "atk-group" + std::to_string(i % groups), i % 2 == 0,
                                          clock += 1s, {}});
        }
        places.push_back(InboundPlace{"newcomer", "honest", false, clock += 1s, {}});
        places.erase(places.begin());  // made room for the newcomer in the step before
        // The attackers reconnect 200 times, half of them completing a handshake.
        for (int round = 0; round < 200; ++round) {
            const auto decision = decideInboundPlace(places);
            ASSERT_TRUE(decision.admit);
            ASSERT_TRUE(decision.evict.has_value());
            ASSERT_NE(*decision.evict, "newcomer") << round;
            std::erase_if(places, [&](const InboundPlace& p) { return p.key == *decision.evict; });
            places.push_back(InboundPlace{"re" + std::to_string(round), "atk-group" + std::to_string(round % groups),
                                          round % 2 == 0, clock += 1s, {}});
        }
    }
}

}  // namespace
