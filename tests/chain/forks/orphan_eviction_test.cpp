// The order in which a full orphan pool gives blocks up: what cannot matter
// first, then the blocks of a sender over its fair share, then the oldest.
#include "chain/OrphanEviction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Feeds hand-built pools to chooseOrphanEvictions and pins the exact hashes it returns, in order,
// then checks separately when a block's bits are too easy to matter. Candidates from pooled()
// carry a hash, a size, an arrival number, a sender and a ready-made verdict, so eviction is
// tested without a node or mined blocks. Lower arrival numbers are older, and an empty sender
// means none is known.
OrphanCandidate pooled(const std::string& hash, size_t bytes, uint64_t arrival, const std::string& source,
                       bool cannotMatter = false) {
    return OrphanCandidate{hash, bytes, OrphanOrigin{arrival, source}, cannotMatter};
}

// Being over a fair share does not evict by itself; a bound must first be passed. With nine blocks
// against eight, p holds eight where its share is two, yet only p2 goes: eight blocks then fit,
// and the slack of so small a bound comes to no whole block.
TEST(OrphanEviction, GivesWayInOrderUntilThePoolFits) {
    // Bounds of 8 blocks or 1000 bytes: a fair share is 2 blocks or 250 bytes.
    const struct {
        const char* name;
        // Rows that test the byte bound set this to 100, so the count never forces an eviction and
        // the 1000 bytes decide alone.
        size_t maxBlocks;
        std::vector<OrphanCandidate> pool;
        // Compared as a sequence, so the order of eviction matters as well as the choice. In the
        // shares row 1300 bytes drop to 1200 with x2 and to 600 with y1.
        std::vector<std::string> victims;
    } cases[] = {
        {"a pool within its bounds keeps everything",
         8,
         {pooled("a", 500, 1, ""), pooled("b", 500, 2, "", true)},
         {}},
        {"what cannot matter goes first, however new",
         8,
         {pooled("a1", 10, 1, ""), pooled("a2", 10, 2, ""), pooled("a3", 10, 3, ""), pooled("a4", 10, 4, ""),
          pooled("a5", 10, 5, ""), pooled("a6", 10, 6, ""), pooled("a7", 10, 7, ""), pooled("a8", 10, 8, ""),
          pooled("dead", 10, 9, "", true)},
         {"dead"}},
        {"a sender over its share loses its oldest before an older block of another",
         8,
         {pooled("honest", 10, 1, "192.0.2.1"), pooled("p2", 10, 2, "p"), pooled("p3", 10, 3, "p"),
          pooled("p4", 10, 4, "p"), pooled("p5", 10, 5, "p"), pooled("p6", 10, 6, "p"), pooled("p7", 10, 7, "p"),
          pooled("p8", 10, 8, "p"), pooled("p9", 10, 9, "p")},
         {"p2"}},
        // x holds 300 bytes; after one eviction it holds 200, within its
        // share, and the oldest block goes next.
        {"shares are counted anew after each eviction",
         100,
         {pooled("y1", 600, 1, ""), pooled("x2", 100, 2, "x"), pooled("x3", 100, 3, "x"), pooled("x4", 100, 4, "x"),
          pooled("o5", 400, 5, "")},
         {"x2", "y1"}},
        {"blocks without a known sender have no share to exceed",
         100,
         {pooled("u1", 400, 1, ""), pooled("u2", 400, 2, ""), pooled("u3", 400, 3, "")},
         {"u1"}},
        {"four addresses of one /16 share one group's fair share",
         8,
         {pooled("honest", 10, 1, "192.0.2.1"), pooled("a1", 10, 2, "10.1.0.1"), pooled("a2", 10, 3, "10.1.0.1"),
          pooled("b1", 10, 4, "10.1.7.2"), pooled("b2", 10, 5, "10.1.7.2"), pooled("c1", 10, 6, "10.1.9.3"),
          pooled("c2", 10, 7, "10.1.9.3"), pooled("d1", 10, 8, "10.1.200.4"), pooled("d2", 10, 9, "10.1.200.4")},
         {"a1"}},
        {"one IPv6 /64 sending each block from a new address",
         8,
         {pooled("honest", 10, 1, "192.0.2.1"), pooled("v1", 10, 2, "2001:db8:5:6::1"),
          pooled("v2", 10, 3, "2001:db8:5:6::2"), pooled("v3", 10, 4, "2001:db8:5:6::3"),
          pooled("v4", 10, 5, "2001:dc0::4"), pooled("v5", 10, 6, "2001:dc1::5"),
          pooled("w6", 10, 7, "2001:db9:5:6::6"), pooled("w7", 10, 8, "2001:dba:5:6::7"),
          pooled("w8", 10, 9, "2001:dbb:5:6::8")},
         {"v1"}},
        {"addresses of different groups, each within its share, leave the oldest to go",
         8,
         {pooled("first", 10, 1, "192.0.2.1"), pooled("a1", 10, 2, "10.1.0.1"), pooled("a2", 10, 3, "10.1.0.1"),
          pooled("b1", 10, 4, "10.2.0.1"), pooled("b2", 10, 5, "10.2.0.1"), pooled("c1", 10, 6, "10.3.0.1"),
          pooled("c2", 10, 7, "10.3.0.1"), pooled("d1", 10, 8, "10.4.0.1"), pooled("d2", 10, 9, "10.4.0.1")},
         {"first"}},
        {"the newest block may be the one that goes",
         100,
         {pooled("old", 900, 1, ""), pooled("new", 200, 2, "", true)},
         {"new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row sits at exactly 1000 bytes, which still fits, so even its block that
        // cannot matter stays.
        EXPECT_EQ(chooseOrphanEvictions(c.pool, c.maxBlocks, 1000), c.victims);
    }
}

// A pool kept full is not scanned for every admission: what cannot matter,
// and what a sender holds over its share, goes until a slack of each bound
// is free; a block that may matter goes only to fit.
TEST(OrphanEviction, WhatCannotMatterMakesRoomForTheNextAdmissions) {
    // Scaling by the divisor keeps the slack at four blocks if the divisor changes. The bound is
    // passed by one block in each pool below, so clearing the slack too takes 1 + 4 = 5 evictions.
    const size_t maxBlocks = 4 * kOrphanEvictionSlackDivisor;  // a slack of 4 blocks
    std::vector<OrphanCandidate> pool;
    for (size_t i = 0; i < maxBlocks + 1; ++i) {
        // Live and dead blocks alternate, with live-0 the oldest, so picking by age alone would
        // give a different list.
        const bool dead = i % 2 == 1;
        pool.push_back(pooled((dead ? "dead-" : "live-") + std::to_string(i), 1, i, "", dead));
    }
    EXPECT_EQ(chooseOrphanEvictions(pool, maxBlocks, 1000000),
              (std::vector<std::string>{"dead-1", "dead-3", "dead-5", "dead-7", "dead-9"}));

    // The honest block is the oldest of all but its sender holds just one, so it must outlast the
    // newer flood.
    std::vector<OrphanCandidate> flooded{pooled("honest", 1, 0, "192.0.2.1")};
    for (size_t i = 1; i < maxBlocks + 1; ++i) flooded.push_back(pooled("f" + std::to_string(i), 1, i, "198.51.100.9"));
    EXPECT_EQ(chooseOrphanEvictions(flooded, maxBlocks, 1000000),
              (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5"}))
        << "a sender over its share makes the room";

    // With no verdict against them and no known sender, these blocks earn no slack: one eviction
    // brings the pool back to its bound and the choice stops there.
    std::vector<OrphanCandidate> allLive;
    for (size_t i = 0; i < maxBlocks + 1; ++i) allLive.push_back(pooled("live-" + std::to_string(i), 1, i, ""));
    EXPECT_EQ(chooseOrphanEvictions(allLive, maxBlocks, 1000000), (std::vector<std::string>{"live-0"}))
        << "a block that may matter goes only to fit";
}

TEST(OrphanEviction, BitsEasierThanABranchWithinReachMayCarryCannotMatter) {
    // In compact bits the low three bytes scale the target while the top byte stays the same, so
    // 0x00ffff doubles to 0x01fffe, then 0x03fffc and 0x07fff8. A larger target is easier.
    const uint32_t active = 0x1d00ffff;  // a chain that retargeted once to a harder target
    const uint32_t twiceEasier = 0x1d01fffe;
    const uint32_t fourTimesEasier = 0x1d03fffc;
    const uint32_t eightTimesEasier = 0x1d07fff8;
    const struct {
        const char* name;
        uint32_t bits;
        // Retargets fall on multiples of 2016, and one allows a target up to four times easier. A
        // branch to height 2017 from near tip 2014 crosses 2016, so four times passes and eight
        // fails. At tip 2021 the lowest fork in reach still lies below 2016; at tip 2022 it does
        // not, so the same bits fail at height 2025.
        int64_t height;
        int64_t tip;
        // The allowance starts from this value but is capped at the base bits: from 0x1e00ffff
        // even a doubling is refused, although a retarget is in reach.
        uint32_t easiestActive;
        bool cannotMatter;
    } cases[] = {
        {"the active bits", active, 102, 100, active, false},
        {"harder bits", 0x1c00ffff, 102, 100, active, false},
        {"twice easier without a retarget in reach", twiceEasier, 102, 100, active, true},
        {"four times easier across a retarget in reach", fourTimesEasier, 2017, 2014, active, false},
        {"eight times easier across a retarget in reach", eightTimesEasier, 2017, 2014, active, true},
        {"a retarget the lowest fork in reach meets", fourTimesEasier, 2016, 2021, active, false},
        {"a retarget below every fork in reach", fourTimesEasier, 2025, 2022, active, true},
        {"never easier than the base bits", 0x1e01fffe, 2017, 2014, 0x1e00ffff, true},
        {"the base bits themselves", 0x1e00ffff, 2017, 2014, 0x1e00ffff, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bitsEasierThanReachAllows(c.bits, c.height, c.tip, c.easiestActive), c.cannotMatter);
    }
    EXPECT_TRUE(easierBits(twiceEasier, active));
    // The comparison is strict: equal bits are not easier, which lets a block carry exactly the
    // easiest bits allowed.
    EXPECT_FALSE(easierBits(active, active));
}

}  // namespace
