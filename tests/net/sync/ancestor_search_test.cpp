// The probe order of the common-ancestor search and its limits, over a
// scripted peer that shares the local chain up to a given height.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "net/sync/AncestorSearch.h"
#include "support/virtual_net_clock.h"

namespace {

using orvane::net::AncestorSearchResult;
using orvane::net::ProbeAnswer;
using orvane::net::searchCommonAncestor;
using Kind = AncestorSearchResult::Kind;
using std::chrono::seconds;

// A peer on a branch that agrees with the local chain up to `sharedUpTo`
// (-1: not even block 0); records every height asked.
struct BranchPeer {
    int32_t sharedUpTo = 0;
    std::vector<int32_t> asked;

    ProbeAnswer operator()(int32_t height) {
        asked.push_back(height);
        return height <= sharedUpTo ? ProbeAnswer::Same : ProbeAnswer::Different;
    }
};

// Takes the peer by reference so that the test can inspect the recorded heights afterwards. The
// deadline of NetTime::max() never arrives, which leaves the answers and the probe limit to end
// the search.
AncestorSearchResult searchOn(BranchPeer& peer, int32_t start, int maxProbes = orvane::net::kMaxAncestorProbes) {
    return searchCommonAncestor(start, [&](int32_t height) { return peer(height); }, NetTime::max(), maxProbes);
}

TEST(AncestorSearch, ProbesBackInDoublingStepsThenHalvesTheGap) {
    struct Case {
        const char* name;
        int32_t start;
        int32_t sharedUpTo;
        std::vector<int32_t> probes;
        Kind kind;
        int32_t found;
    };
    // From 100 the distance back doubles: 1, 2, 4, up to 64 (height 36); 128 would fall below 0,
    // so block 0 is probed instead. Halving then works between the highest shared and the lowest
    // differing height: with 0 shared and 36 different, a fork at 35 is reached through 18, 27,
    // 31, 33, 34 and 35. A start of 0 is probed twice, once as the start and once as the last step
    // back.
    const std::vector<Case> cases = {
        {"only block 0 shared", 100, 0, {100, 99, 98, 96, 92, 84, 68, 36, 0, 18, 9, 4, 2, 1}, Kind::Found, 0},
        {"start shared", 100, 100, {100}, Kind::Found, 100},
        {"shared between two back-steps", 100, 97, {100, 99, 98, 96, 97}, Kind::Found, 97},
        {"shared just below the last step", 100, 35, {100, 99, 98, 96, 92, 84, 68, 36, 0, 18, 27, 31, 33, 34, 35},
         Kind::Found, 35},
        {"lower start of the two heights", 3, 3, {3}, Kind::Found, 3},
        {"start 1, only block 0 shared", 1, 0, {1, 0}, Kind::Found, 0},
        {"start 0 on another block 0", 0, -1, {0, 0}, Kind::GenesisDiffers, -1},
        {"nothing shared", 100, -1, {100, 99, 98, 96, 92, 84, 68, 36, 0}, Kind::GenesisDiffers, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BranchPeer peer{c.sharedUpTo, {}};
        const AncestorSearchResult result = searchOn(peer, c.start);
        EXPECT_EQ(peer.asked, c.probes);
        EXPECT_EQ(result.kind, c.kind);
        // The -1 in the GenesisDiffers rows is a filler; a height is compared only where an
        // ancestor was found.
        if (c.kind == Kind::Found) {
            EXPECT_EQ(result.height, c.found);
        }
    }
}

TEST(AncestorSearch, FindsTheExactForkOfTheHighestStartWithinTheProbeLimit) {
    constexpr int32_t top = std::numeric_limits<int32_t>::max();
    // From the largest int32_t the distance doubles up to 2^30, and one more doubling no longer
    // fits the type. A fork at 0 is the long case: after the steps back, a gap of 2^30 - 1 is left
    // to halve, about 30 further probes.
    for (const int32_t shared : {0, 1, 12345, top / 2, top - 2}) {
        SCOPED_TRACE(shared);
        BranchPeer peer{shared, {}};
        const AncestorSearchResult result = searchOn(peer, top);
        ASSERT_EQ(result.kind, Kind::Found);
        EXPECT_EQ(result.height, shared);
        EXPECT_LE(peer.asked.size(), size_t{orvane::net::kMaxAncestorProbes});
    }
}

TEST(AncestorSearch, StopsAtTheFirstUnansweredProbe) {
    std::vector<int32_t> asked;
    const AncestorSearchResult result = searchCommonAncestor(
        100,
        [&](int32_t height) {
            asked.push_back(height);
            return height == 96 ? ProbeAnswer::NoAnswer : ProbeAnswer::Different;
        },
        NetTime::max());
    // Silence is not taken as a difference: 96 is the last height asked, with no retry and no step
    // on to 92.
    EXPECT_EQ(result.kind, Kind::NoAnswer);
    EXPECT_EQ(asked, (std::vector<int32_t>{100, 99, 98, 96}));
}

TEST(AncestorSearch, RunsOutOfProbes) {
    BranchPeer peer{0, {}};
    // Five probes cover only 100, 99, 98, 96 and 92, so the limit strikes during the steps back.
    // It is reported with the same kind as a missed deadline.
    EXPECT_EQ(searchOn(peer, 100, 5).kind, Kind::OutOfTime);
    EXPECT_EQ(peer.asked.size(), 5u);
}

TEST(AncestorSearch, StartsNoProbeAtOrAfterTheDeadline) {
    orvane::test::VirtualNetClock clock;
    const NetTime deadline = clock.now() + seconds(120);
    std::vector<int32_t> asked;
    // Each probe takes 50 s: the third begins at 100 s, the fourth would begin at 150 s.
    const AncestorSearchResult result = searchCommonAncestor(
        100,
        [&](int32_t height) {
            asked.push_back(height);
            clock.advance(seconds(50));
            return ProbeAnswer::Different;
        },
        deadline);
    // The third probe starts in time and ends at 150 s, past the deadline of 120 s. It is not cut
    // short; the deadline only keeps the next one from starting.
    EXPECT_EQ(result.kind, Kind::OutOfTime);
    EXPECT_EQ(asked, (std::vector<int32_t>{100, 99, 98}));
}

}  // namespace
