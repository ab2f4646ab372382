// Difficulty retarget and block reward: the compact bits a block must carry
// and the subsidy its coinbase may claim, with the median time past that the
// retarget measures between, whose timestamps come from the recent headers
// of the active chain where they hold them. Every 2016 blocks the target is
// rescaled by the time the last interval took, clamped to a factor of four
// either way.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "chain/ChainHelpers.h"
#include "chain/validation/Difficulty.h"
#include "chain/Node.h"
#include "chain/OrvaneNodeBoost.h"

namespace {

using Difficulty::Integer;

constexpr int32_t kInterval = Difficulty::kRetargetInterval;
constexpr int64_t kTargetTimespan = Difficulty::kTargetTimespan;
constexpr int64_t kMinTimespan = Difficulty::kMinTimespan;
constexpr int64_t kMaxTimespan = Difficulty::kMaxTimespan;
// Also the bound for the shift in getBlockReward: shifting a 64-bit value by 64 is undefined, so
// heights past the last epoch must be turned away before it.
constexpr int32_t kHalvingEpochs = 64;
// The cast comes before the multiplication so that the product is formed in 64 bits.
constexpr int64_t kLastRewardedHeight = static_cast<int64_t>(kHalvingEpochs) * Block::HALVING_INTERVAL_BLOCKS;

std::string upperHex(uint32_t bits) {
    std::ostringstream text;
    text << std::uppercase << std::hex << bits;
    return text.str();
}

// How far the target moved, in percent of the old target; never negative.
double changePercent(const Integer& oldTarget, const Integer& newTarget) {
    const auto oldValue = oldTarget.convert_to<double>();
    const auto newValue = newTarget.convert_to<double>();
    // Guards the division below, which a zero old target would break.
    if (oldValue <= 0.0) return 0.0;
    const double ratio = newValue / oldValue;
    // A ratio of 1.25 gives 25 and a ratio of 0.25 gives 75. The sign is dropped, so
    // reportDirection takes the direction from the bits.
    return ratio >= 1.0 ? (ratio - 1.0) * 100.0 : (1.0 - ratio) * 100.0;
}

// actual is the measured time after it was raised to at least 1 but before the clamp, so the
// printed ratio can lie outside the factor of four that the new target obeys.
void reportRetarget(int32_t next, int32_t first, int32_t last, int64_t actual) {
    std::ostringstream report;
    report << "\n========== DIFFICULTY RETARGET at Block " << next << " ==========\n";
    report << "[DIFFICULTY] Blocks analyzed: #" << first << " to #" << last << " (" << kInterval << " blocks)\n";
    report << "[DIFFICULTY] Actual time: " << actual << "s (" << static_cast<double>(actual) / 3600.0 << " hours = "
           << static_cast<double>(actual) / 86400.0 << " days)\n";
    report << "[DIFFICULTY] Target time: " << kTargetTimespan << "s (" << kTargetTimespan / 3600 << " hours = "
           << kTargetTimespan / 86400 << " days)\n";
    report << "[DIFFICULTY] Time ratio: " << static_cast<double>(actual) / static_cast<double>(kTargetTimespan)
           << "x\n";
    std::cerr << report.str();
}

void reportDirection(uint32_t oldBits, uint32_t newBits, double percent) {
    std::ostringstream report;
    report << "[DIFFICULTY] Old bits: 0x" << upperHex(oldBits) << "\n";
    report << "[DIFFICULTY] New bits: 0x" << upperHex(newBits) << "\n";
    // A larger compact value is an easier target.
    if (newBits > oldBits) {
        report << "[DIFFICULTY] [DOWN] Difficulty DECREASED by " << percent << "% (easier mining)\n";
        report << "[DIFFICULTY] Reason: Blocks were mined slower than target (took more than 7 days)\n";
    } else if (newBits < oldBits) {
        report << "[DIFFICULTY] [UP] Difficulty INCREASED by " << percent << "% (harder mining)\n";
        report << "[DIFFICULTY] Reason: Blocks were mined faster than target (took less than 7 days)\n";
    } else {
        report << "[DIFFICULTY] [=] Difficulty UNCHANGED\n";
        report << "[DIFFICULTY] Reason: Mining time matched target exactly\n";
    }
    report << std::string(56, '=') << "\n\n";
    std::cerr << report.str();
}

}  // namespace

// Takes up to eleven blocks ending at height and returns the middle timestamp. Height 100 reads 90
// to 100 and returns the sixth smallest; height 5 reads 0 to 5 and returns the fourth of six, the
// upper middle. A negative height reads nothing and returns 0. node must not be null when a height
// is missing from the overrides.
int64_t ChainHelpers::medianTimePast(const Node* node, int height, const std::map<int, Block>* historyOverrides) {
    std::vector<int64_t> timestamps;
    timestamps.reserve(11);
    // Wide enough that stepping past the last height of an int cannot wrap.
    for (int64_t h = std::max<int64_t>(0, static_cast<int64_t>(height) - 10); h <= height; ++h) {
        // Overrides win over the store, because at the same height the active chain may hold a
        // different block from the branch being judged.
        if (historyOverrides != nullptr) {
            if (const auto it = historyOverrides->find(static_cast<int>(h)); it != historyOverrides->end()) {
                timestamps.push_back(it->second.timestamp);
                continue;
            }
        }
        timestamps.push_back(node->storedBlockTime(static_cast<int>(h)));
    }
    if (timestamps.empty()) return 0;
    // Needed because timestamps do not have to rise with height: a block must beat the median, not
    // its parent.
    std::sort(timestamps.begin(), timestamps.end());
    return timestamps[timestamps.size() / 2];
}

int64_t Node::storedBlockTime(int height) const {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    // Every change of the active chain moves latestBlock, so following it
    // here keeps the run on the chain the store holds, whichever path
    // (a new block, a reorganisation, a rewind, a repair) moved it.
    recentHeaders.follow(latestBlock);
    // follow must come before this lookup, or a header from a chain just left could answer for the
    // height. The timestamp is copied out under the lock, so the pointer does not outlive it. A
    // miss loads the whole block and remembers its header for the next call.
    if (const RecentHeaders::Header* held = recentHeaders.find(height)) return held->timestamp;
    const Block block = getBlockByIndex(height);
    (void)recentHeaders.remember(height, block);
    return block.timestamp;
}

// Gives the bits for the block after the tip. With an interval of 2016, a tip at 2015 leads to a
// retarget, while a tip at 2016 passes its own bits on. No overrides are needed, as the tip's
// history is the active chain.
uint32_t Node::getNextBits() const {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    if (latestBlock.index == -1) return Block::HARDCORE_BITS;
    if ((static_cast<int64_t>(latestBlock.index) + 1) % kInterval != 0) return latestBlock.getBits();
    return expectedBitsAtRetarget(latestBlock, nullptr);
}

// The block after last must sit on a retarget boundary; beyond the first interval this is not
// checked, and both callers shown here test it first. For last at 4031 the interval is 2016 to
// 4031, and the time is the median at 4031 minus the median at 2016.
uint32_t Node::expectedBitsAtRetarget(const Block& last, const std::map<int, Block>* historyOverrides) const {
    const int32_t lastHeight = last.index;
    const int32_t next = lastHeight + 1;
    if (next <= kInterval - 1) return last.getBits();

    const int32_t first = lastHeight - (kInterval - 1);
    const int64_t lastTime = ChainHelpers::medianTimePast(this, lastHeight, historyOverrides);
    // The first interval has no median before it; it starts at the genesis time.
    const int64_t firstTime = lastHeight == kInterval - 1 ? Difficulty::kFirstIntervalStart
                                                          : ChainHelpers::medianTimePast(this, first, historyOverrides);
    int64_t actual = lastTime - firstTime;
    if (actual < 1) {
        std::cerr << "[ERROR DIFFICULTY] Invalid time calculation: " + std::to_string(actual) + " seconds\n" +
                         "[ERROR DIFFICULTY] Using minimum time of 1 second to avoid division by zero\n";
        actual = 1;
    }
    reportRetarget(next, first, lastHeight, actual);

    const uint32_t oldBits = last.getBits();
    // retarget receives the unclamped time and does the clamping and capping itself. The tests on
    // actual below only report what it did, so changing them would not alter the bits.
    const Difficulty::RetargetResult result = Difficulty::retarget(oldBits, actual);
    const int64_t clamped = result.clampedTimespan;
    if (actual < kMinTimespan) {
        std::cerr << "[DEBUG DIFFICULTY]   Time clamped to minimum: " + std::to_string(kMinTimespan) + " seconds (" +
                         std::to_string(kMinTimespan / 3600) + " hours)\n";
    } else if (actual > kMaxTimespan) {
        std::cerr << "[DEBUG DIFFICULTY]   Time clamped to maximum: " + std::to_string(kMaxTimespan) + " seconds (" +
                         std::to_string(kMaxTimespan / 3600) + " hours)\n";
    }
    if (result.cappedAtPowLimit) std::cerr << "[DEBUG DIFFICULTY]   Target clamped to powLimit\n";
    const uint32_t newBits = result.bits;

    OrvaneNodeBoost::logWithTimestamp(
        "RETARGET", "height=" + std::to_string(next) + " interval=" + std::to_string(kInterval) +
                        " firstHeight=" + std::to_string(first) + " firstTime=" + std::to_string(firstTime) +
                        " lastTime=" + std::to_string(lastTime) + " actualTime=" + std::to_string(actual) + "s" +
                        " targetTime=" + std::to_string(kTargetTimespan) + "s" +
                        " clampedTime=" + std::to_string(clamped) + "s" + " oldBits=0x" + upperHex(oldBits) +
                        " newBits=0x" + upperHex(newBits));
    reportDirection(oldBits, newBits, changePercent(Difficulty::targetFromBits(oldBits), result.target));
    return newBits;
}

int64_t Node::getBlockReward(int height) const {
    // Heights 1 to kLastRewardedHeight earn a reward; block 0 and later heights get 0. At the last
    // one the division below gives 63, the largest shift that occurs.
    if (height <= 0 || static_cast<int64_t>(height) - 1 > kLastRewardedHeight - 1) return 0;
    // Counting from height - 1 makes each epoch start one past a multiple of the interval: with
    // interval N, heights 1 to N have 0 halvings and N + 1 has 1.
    const int64_t halvings = (static_cast<int64_t>(height) - 1) / Block::HALVING_INTERVAL_BLOCKS;
    const int64_t reward = Block::INITIAL_BLOCK_REWARD >> halvings;

    // Height 1 needs its own test: there (height - 2) is -1, which divides to 0 like (height - 1),
    // so the comparison would miss the first epoch.
    const bool epochStart =
        height == 1 || (height - 1) / Block::HALVING_INTERVAL_BLOCKS != (height - 2) / Block::HALVING_INTERVAL_BLOCKS;
    if (epochStart) {
        char orv[64];
        std::snprintf(orv, sizeof orv, "%f", static_cast<double>(reward) / 1e9);
        OrvaneNodeBoost::logWithTimestamp(
            "HALVING", "height=" + std::to_string(height) +
                           " halvingInterval=" + std::to_string(Block::HALVING_INTERVAL_BLOCKS) +
                           " halvings=" + std::to_string(halvings) + " reward=" + std::to_string(reward) +
                           " orvlings (" + orv + " ORV)");
    }
    if (height % 10000 == 0) {
        std::ostringstream line;
        line << "[DEBUG HALVING] Block " << height << ": reward = " << static_cast<double>(reward) / 1e9
             << " ORV (halvings: " << halvings << ")\n";
        if (height - 1 > Block::HALVING_INTERVAL_BLOCKS - 1) {
            // With interval N, height N + 1 prints N and height 2N prints 1, since the reward next
            // halves at 2N + 1.
            line << "[DEBUG HALVING] Blocks until next halving: "
                 << (Block::HALVING_INTERVAL_BLOCKS - (height - 1) % Block::HALVING_INTERVAL_BLOCKS) << "\n";
        }
        std::cerr << line.str();
    }
    return reward;
}
