// The kit's copy of the retarget rule, on chains that hold only timestamps
// and bits (nothing else of a block is read).
#include "testkit/RetargetRule.h"

#include <map>

#include <gtest/gtest.h>

#include "support/node_fixture.h"
#include "support/test_data.h"

namespace {

using orvane::testkit::medianTimePast;
using orvane::testkit::retargetBits;

constexpr int64_t kGenesisTime = ChainIdentity::GENESIS_TIMESTAMP;

// Heights 0 .. length - 1 with block h at genesis + offset + spacing * h (block 0 at the genesis time).
std::vector<Block> timedChain(size_t length, int64_t spacing, int64_t offset = 0,
                              uint32_t bits = Block::HARDCORE_BITS) {
    std::vector<Block> chain(length);
    for (size_t h = 0; h < length; ++h) {
        chain[h].index = static_cast<int32_t>(h);
        // The offset skips block 0, so it stretches or shrinks only the interval measured from
        // genesis.
        chain[h].timestamp = h == 0 ? kGenesisTime : kGenesisTime + offset + spacing * static_cast<int64_t>(h);
        chain[h].bits = bits;
    }
    return chain;
}

TEST(RetargetRule, MedianTimePastIsTheUpperMiddleOfTheLastElevenTimestamps) {
    std::vector<Block> chain(21);
    const int64_t times[] = {50, 10, 40, 30, 20, 5, 6, 7, 8, 9, 1, 2, 3, 4, 11, 12, 13, 14, 15, 16, 17};
    for (size_t h = 0; h < chain.size(); ++h) chain[h].timestamp = times[h];
    // With a single timestamp the median is that timestamp. Fewer than eleven blocks are no error,
    // only a shorter window.
    EXPECT_EQ(medianTimePast(chain, 0), 50);
    EXPECT_EQ(medianTimePast(chain, 3), 40) << "of 10, 30, 40, 50 the upper middle";
    EXPECT_EQ(medianTimePast(chain, 10), 9) << "heights 0..10 sorted: 1 5 6 7 8 9 10 20 30 40 50";
    EXPECT_EQ(medianTimePast(chain, 20), 12) << "heights 10..20 only";
    // The chain holds heights 0 to 20, so 21 is the first one out of range.
    EXPECT_EQ(orvane::test::errorOf([&] { (void)medianTimePast(chain, 21); }), "no block at height 21");
}

TEST(RetargetRule, FirstIntervalIsMeasuredFromTheGenesisTime) {
    // The median at height 2015 is the time of block 2010. Spacing 300 gives 2010 * 300 = 603000
    // s, and the offset 1800 fills it up to 604800 s. Spacing 60 gives 120600 s, less than the
    // quarter of 151200 s, so the target is divided by four: 0xffff00 becomes 0x3fffc0 with
    // exponent 0x1d. Spacing 1200 gives 2412000 s, almost four times the interval, yet the base
    // bits hold.
    const struct {
        const char* what;
        int64_t spacing;
        int64_t offset;
        uint32_t bits;
    } cases[] = {
        {"300 s apart: 603000 s, a little harder", 300, 0, 0x1e00ff3b},
        {"exactly 604800 s: unchanged", 300, 1800, 0x1e00ffff},
        {"fast: clamped to a quarter of the time", 60, 0, 0x1d3fffc0},
        {"clock running backwards: one second, clamped to a quarter", 0, -1000, 0x1d3fffc0},
        {"slow: never easier than the base bits", 1200, 0, 0x1e00ffff},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retargetBits(timedChain(2016, c.spacing, c.offset)), c.bits) << c.what;
    }
}

TEST(RetargetRule, LaterIntervalsAreMeasuredBetweenMediansAndScaleTheParentBits) {
    std::vector<Block> chain = timedChain(4032, 300);
    // Gives the second interval the bits that the first retarget produced, since the new target is
    // scaled from the parent's bits. 65339 * 604500 / 604800 is 65306.6, cut to 65306, which is
    // 0xff1a.
    for (size_t h = 2016; h < chain.size(); ++h) chain[h].bits = 0x1e00ff3b;
    // Medians at 4031 and 2016 lie 2015 blocks apart: 604500 s.
    EXPECT_EQ(retargetBits(chain), 0x1e00ff1au);

    chain = timedChain(4032, 300, 0, 0x1d3fffc0);
    // At 5000 s a block the interval measures far more than four times 604800 s, so the factor is
    // held at four. Four times 0x3fffc0 is 0xffff00, exactly the base target.
    for (size_t h = 2016; h < chain.size(); ++h) chain[h].timestamp = chain[2015].timestamp + 5000 * (h - 2015);
    EXPECT_EQ(retargetBits(chain), 0x1e00ffffu) << "four times a quarter target is capped at the base bits";
}

TEST(RetargetRule, NextBitsRetargetOnlyAtMultiplesOf2016) {
    std::vector<Block> chain = timedChain(2015, 300);
    // Only the last block gets these bits, so the result shows that they come from the parent and
    // not from the base or an earlier block.
    chain.back().bits = 0x1d00ffff;
    EXPECT_EQ(orvane::testkit::nextBits(chain), 0x1d00ffffu) << "height 2015 keeps the parent's bits";
    EXPECT_EQ(orvane::test::errorOf([&] { (void)retargetBits(chain); }), "no retarget at height 2015");
    // A chain of 2016 blocks ends at height 2015, so the next height is 2016 and the retarget
    // applies.
    EXPECT_EQ(orvane::testkit::nextBits(timedChain(2016, 300)), 0x1e00ff3bu);
}

// The builder crosses retargets with the kit's copy; it must agree with the
// chain state's own rule on the chains above.
class RetargetRuleAgainstTheChainState : public orvane::test::NodeFixture {};

TEST_F(RetargetRuleAgainstTheChainState, BothGiveTheSameBits) {
    const std::unique_ptr<Node> node = openNodeQuietly();
    const std::vector<std::vector<Block>> chains = {
        timedChain(2016, 300), timedChain(2016, 300, 1800), timedChain(2016, 60),  timedChain(2016, 0, -1000),
        timedChain(2016, 1200), timedChain(4032, 300, 0, 0x1e00ff3b), timedChain(4032, 150, 0, 0x1d3fffc0),
    };
    for (const std::vector<Block>& chain : chains) {
        // The timed chains are not stored in the node, so their blocks are handed to its rule in a
        // map keyed by height.
        std::map<int, Block> history;
        for (const Block& block : chain) history[block.index] = block;
        uint32_t expected = 0;
        // The call runs inside the capture and leaves its result in expected through the
        // reference; the captured log is printed only if the two rules disagree.
        const std::string log =
            orvane::test::stderrOf([&] { expected = node->expectedBitsAtRetarget(chain.back(), &history); });
        EXPECT_EQ(retargetBits(chain), expected) << log;
    }
}

}  // namespace
