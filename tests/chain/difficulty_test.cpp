// Retarget, block reward and median time past. The retarget history comes
// from the override map where a test gives one and from the store otherwise.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "chain/ChainHelpers.h"
#include "chain/Node.h"
#include "chain/StoreKeys.h"
#include "support/node_fixture.h"

namespace {

using orvane::test::stderrOf;

// Checks the node's retarget, reward and median time rules against worked values, and the log text
// they write to stderr. A retarget takes the median time at both ends of a 2016-block interval,
// scales the old target by the measured time over 604800 seconds, and limits both the time and the
// result. Tests supply history either as an override map or as blocks written to the store, and
// set the tip in memory directly where the next bits depend on it. No block is mined or validated
// along the way.
constexpr int64_t kGenesisTime = 1789328322;

// The fields other than height and time are constants, so two of these blocks differ only in what
// the time rules read. They do not link to each other.
Block timedBlock(int height, int64_t timestamp) {
    Block block(height, timestamp, "t", std::string(64, '0'));
    block.hash = std::string(63, '0') + "1";
    block.merkleRoot = std::string(64, 'a');
    block.stateRoot = std::string(64, 'b');
    block.poworvCommitment = std::string(64, 'c');
    block.prevPoworvCommitment = std::string(64, 'd');
    return block;
}

// The history of one retarget at `next`: the windows of the interval's first
// and last heights with the given median times.
std::map<int, Block> retargetHistory(int next, int64_t firstTime, int64_t lastTime) {
    std::map<int, Block> history;
    // For next = 4032 this fills heights 2006 to 2016 and 4021 to 4031. Each window of eleven
    // holds one repeated time, so its median is that time. For next = 2016 the first height is 0
    // and its window shrinks to that height alone.
    const int last = next - 1;
    const int first = last - 2015;
    for (int h = std::max(0, first - 10); h <= first; ++h) history[h] = timedBlock(h, firstTime);
    for (int h = last - 10; h <= last; ++h) history[h] = timedBlock(h, lastTime);
    return history;
}

// Each test gets its own node, opened in SetUp, and adds only the history it needs. A height that
// is in neither the overrides nor the store makes the lookup throw.
class DifficultyTest : public orvane::test::NodeFixture {
protected:
    void SetUp() override { node = openNodeQuietly(); }

    // Writes the block straight under its height's key, bypassing block acceptance, so the blocks
    // need no valid work or parent. The node's tip in memory does not move.
    void store(const Block& block) {
        ASSERT_TRUE(node->db->put(LDB_KEY_BLOCK_PREFIX + std::to_string(block.index), block.toRawData()).ok);
    }

    std::unique_ptr<Node> node;
};

// The new target is the old one times the time over 604800, with the time held between 151200 and
// 2419200. Half the time turns mantissa 0x00ffff into 0x7fff80 one byte lower, hence 0x1c7fff80. A
// negative time becomes 1 second and is then raised to the minimum, giving the same bits as a
// quarter. The percentages follow the target: doubling it is 100%, halving it 50%. The rows at
// 151199 and 2419201 lie one second outside the limits.
TEST_F(DifficultyTest, RetargetScalesByTheMeasuredTimeWithinItsClamps) {
    constexpr int kNext = 4032;
    constexpr int64_t kStart = 1800000000;
    const struct {
        const char* name;
        uint32_t oldBits;
        int64_t actual;
        uint32_t newBits;
        const char* line;
    } cases[] = {
        {"on target", 0x1d00ffff, 604800, 0x1d00ffff, "[DIFFICULTY] [=] Difficulty UNCHANGED\n"},
        {"twice as slow", 0x1d00ffff, 1209600, 0x1d01fffe, "[DIFFICULTY] [DOWN] Difficulty DECREASED by 100%"},
        {"twice as fast", 0x1d00ffff, 302400, 0x1c7fff80, "[DIFFICULTY] [UP] Difficulty INCREASED by 50%"},
        {"a quarter", 0x1d00ffff, 151200, 0x1c3fffc0, "[DIFFICULTY] Old bits: 0x1D00FFFF\n"},
        {"below a quarter", 0x1d00ffff, 151199, 0x1c3fffc0,
         "[DEBUG DIFFICULTY]   Time clamped to minimum: 151200 seconds (42 hours)\n"},
        {"time runs backwards", 0x1d00ffff, -600, 0x1c3fffc0,
         "[ERROR DIFFICULTY] Invalid time calculation: -600 seconds\n"
         "[ERROR DIFFICULTY] Using minimum time of 1 second to avoid division by zero\n"},
        {"four times", 0x1d00ffff, 2419200, 0x1d03fffc, "[DIFFICULTY] New bits: 0x1D03FFFC\n"},
        {"beyond four times", 0x1d00ffff, 2419201, 0x1d03fffc,
         "[DEBUG DIFFICULTY]   Time clamped to maximum: 2419200 seconds (672 hours)\n"},
        {"easier than the limit", 0x1e00ffff, 1209600, 0x1e00ffff, "[DEBUG DIFFICULTY]   Target clamped to powLimit\n"},
        {"just under the limit", 0x1e007fff, 1209600, 0x1e00fffe, "[DIFFICULTY] [DOWN] Difficulty DECREASED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::map<int, Block> history = retargetHistory(kNext, kStart, kStart + c.actual);
        Block last = history.at(kNext - 1);
        // The old bits are taken from the block passed in, not from the history's entry for the
        // same height, which keeps its default.
        last.bits = c.oldBits;
        uint32_t bits = 0;
        const std::string written = stderrOf([&] { bits = node->expectedBitsAtRetarget(last, &history); });
        EXPECT_EQ(bits, c.newBits);
        EXPECT_NE(written.find(c.line), std::string::npos) << written;
    }
}

TEST_F(DifficultyTest, RetargetReportNamesTheIntervalAndBothBits) {
    const std::map<int, Block> history = retargetHistory(4032, 1800000000, 1800000000 + 1209600);
    Block last = history.at(4031);
    last.bits = 0x1d00ffff;
    const std::string written = stderrOf([&] { (void)node->expectedBitsAtRetarget(last, &history); });
    // Each line is searched for separately, so their order and any lines between them are not
    // checked.
    for (const char* line : {
             "\n========== DIFFICULTY RETARGET at Block 4032 ==========\n",
             "[DIFFICULTY] Blocks analyzed: #2016 to #4031 (2016 blocks)\n",
             "[DIFFICULTY] Actual time: 1209600s (336 hours = 14 days)\n",
             "[DIFFICULTY] Target time: 604800s (168 hours = 7 days)\n",
             "[DIFFICULTY] Time ratio: 2x\n",
             "RETARGET: height=4032 interval=2016 firstHeight=2016 firstTime=1800000000 lastTime=1801209600 "
             "actualTime=1209600s targetTime=604800s clampedTime=1209600s oldBits=0x1D00FFFF newBits=0x1D01FFFE\n",
             "[DIFFICULTY] Reason: Blocks were mined slower than target (took more than 7 days)\n",
             "========================================================\n\n",
         }) {
        EXPECT_NE(written.find(line), std::string::npos) << line;
    }
}

// The interval starts at the fixed genesis time, so the measured time is exactly 604800 and the
// bits stay the same. Measured from the history's time for height 0, it would be 604800 - 5000000,
// a negative value, and the bits would drop to 0x1c3fffc0.
TEST_F(DifficultyTest, FirstRetargetMeasuresFromTheGenesisTime) {
    // Heights 0..10 carry times that would give another result if the first
    // interval were measured from their median.
    const std::map<int, Block> history = retargetHistory(2016, kGenesisTime + 5000000, kGenesisTime + 604800);
    Block last = history.at(2015);
    last.bits = 0x1d00ffff;
    uint32_t bits = 0;
    const std::string written = stderrOf([&] { bits = node->expectedBitsAtRetarget(last, &history); });
    EXPECT_EQ(bits, 0x1d00ffffu);
    EXPECT_NE(written.find("firstHeight=0 firstTime=1789328322 lastTime=1789933122 "), std::string::npos) << written;
}

TEST_F(DifficultyTest, NextBitsFollowTheTipBetweenRetargets) {
    EXPECT_EQ(node->getNextBits(), Block::HARDCORE_BITS) << "empty chain";

    // These eleven heights are the window that ends at 2015. Block 0 is not needed, because the
    // first interval starts from the genesis time.
    for (int h = 2005; h <= 2015; ++h) store(timedBlock(h, kGenesisTime + 302400));
    Block tip = timedBlock(2014, kGenesisTime + 302400);
    tip.bits = 0x1d00ffff;
    node->latestBlock = tip;
    std::string written = stderrOf([&] { EXPECT_EQ(node->getNextBits(), 0x1d00ffffu); });
    EXPECT_EQ(written, "") << "no retarget below a multiple of 2016";

    // The next height is now 2016, a multiple of the interval, so the stored window is read. Its
    // median lies 302400 seconds after genesis, half the target time, which halves the target.
    tip.index = 2015;
    node->latestBlock = tip;
    written = stderrOf([&] { EXPECT_EQ(node->getNextBits(), 0x1c7fff80u); });
    EXPECT_NE(written.find("DIFFICULTY RETARGET at Block 2016"), std::string::npos);
}

TEST_F(DifficultyTest, MissingHistoryThrowsTheLookupError) {
    Block last = timedBlock(4031, 1800000000);
    try {
        (void)stderrOf([&] { (void)node->expectedBitsAtRetarget(last, nullptr); });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // Only the start of the message is compared, which leaves open which missing height is
        // read first.
        EXPECT_EQ(std::string(error.what()).rfind("Block not found: ", 0), 0u) << error.what();
    }
}

TEST_F(DifficultyTest, MedianTimePastTakesOverridesBeforeTheStore) {
    // Stored times out of order: block h has time 1000 + (7h mod 23).
    for (int h = 0; h <= 20; ++h) store(timedBlock(h, 1000 + (h * 7) % 23));
    const std::map<int, Block> overrides{{15, timedBlock(15, 5000)}};
    const struct {
        const char* name;
        int height;
        const std::map<int, Block>* overrides;
        int64_t median;
    } cases[] = {
        {"negative height reads nothing", -1, nullptr, 0},
        {"genesis alone", 0, nullptr, 1000},
        // 1000 1007 1014 1021: element 2 of 4
        {"even count takes the upper middle", 3, nullptr, 1014},
        // heights 10..20 sorted: 1001 1002 1004 1006 1008 [1011] 1013 1015 1018 1020 1022
        {"window of eleven", 20, nullptr, 1011},
        // heights 6..16 sorted: 1001 1003 1006 1008 1010 [1013] 1015 1017 1019 1020 1022
        {"stored window", 16, nullptr, 1013},
        // the same with height 15 (1013) read as 5000 from the overrides
        {"override replaces its height", 16, &overrides, 1015},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChainHelpers::medianTimePast(node.get(), c.height, c.overrides), c.median);
    }
    // Heights 11 to 20 are stored, so 21 is the one missing height in the window and the message
    // must name it.
    try {
        (void)ChainHelpers::medianTimePast(node.get(), 21, &overrides);
        FAIL() << "height 21 is neither stored nor overridden";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Block not found: 21");
    }
}

// The window ends at the last height an int can hold: stepping past it must
// not wrap round to a negative height.
TEST_F(DifficultyTest, MedianTimePastAtTheLastRepresentableHeight) {
    constexpr int kTop = std::numeric_limits<int>::max();
    std::map<int, Block> window;
    // The times run from 2000 at the top down to 1990, so the sixth of eleven is 1995. The whole
    // window comes from the overrides.
    for (int back = 0; back <= 10; ++back) window.emplace(kTop - back, timedBlock(kTop - back, 2000 - back));
    EXPECT_EQ(ChainHelpers::medianTimePast(node.get(), kTop, &window), 1995);
}

// The number of halvings is (height - 1) / 525600, so block 525600 still earns the full reward and
// 525601 half of it. Halving 10000000000 33 times leaves 1, paid up to height 34 * 525600 =
// 17870400; one more halving gives 0. Height 33638401 is the first with 64 halvings, where
// shifting a 64-bit value by that count would be undefined in C++.
TEST_F(DifficultyTest, RewardHalvesEveryEpochAndEndsAfterSixtyFour) {
    const struct {
        int height;
        int64_t reward;
    } cases[] = {
        {-1, 0},
        {0, 0},
        {1, 10000000000},
        {525600, 10000000000},
        {525601, 5000000000},
        {1051201, 2500000000},
        {17870400, 1},
        {17870401, 0},
        {33638400, 0},
        {33638401, 0},
        {2147483647, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        (void)stderrOf([&] { EXPECT_EQ(node->getBlockReward(c.height), c.reward); });
    }
}

TEST_F(DifficultyTest, AllRewardsTogetherStayBelowTheMaximumSupply) {
    int64_t total = 0;
    (void)stderrOf([&] {
        // Every height is summed, up to the first one after 64 epochs. Rounding down loses 11
        // units per position in an epoch over all halvings, and 11 * 525600 = 5781600 is the gap
        // to the maximum supply.
        for (int height = 1; height <= 33638401; ++height) total += node->getBlockReward(height);
    });
    EXPECT_EQ(total, 10511999994218400);
    EXPECT_EQ(Block::MAX_SUPPLY - total, 5781600);
}

// The two kinds of line have separate triggers: the first block of an epoch, and a height
// divisible by 10000. The countdown runs to the first block of the next epoch: 3 * 525600 + 1 -
// 1060000 = 516801.
TEST_F(DifficultyTest, RewardLogsTheFirstBlockOfEachEpochAndEveryTenThousandth) {
    const struct {
        int height;
        std::string line;  // empty: nothing is written
    } cases[] = {
        {1, "HALVING: height=1 halvingInterval=525600 halvings=0 reward=10000000000 orvlings (10.000000 ORV)\n"},
        {525601,
         "HALVING: height=525601 halvingInterval=525600 halvings=1 reward=5000000000 orvlings (5.000000 ORV)\n"},
        {525600, ""},
        {525602, ""},
        {10000, "[DEBUG HALVING] Block 10000: reward = 10 ORV (halvings: 0)\n"},
        {1060000,
         "[DEBUG HALVING] Block 1060000: reward = 2.5 ORV (halvings: 2)\n"
         "[DEBUG HALVING] Blocks until next halving: 516801\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        const std::string written = stderrOf([&] { (void)node->getBlockReward(c.height); });
        // An empty expected line needs its own comparison, since searching for an empty string
        // succeeds in any output.
        if (c.line.empty()) {
            EXPECT_EQ(written, "");
        } else {
            EXPECT_NE(written.find(c.line), std::string::npos) << written;
        }
    }
}

}  // namespace
