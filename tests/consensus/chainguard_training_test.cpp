// The training arithmetic: the fixed hidden layer, one step, the batch update
// with its truncation toward zero, and the epoch at the 200th step.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "chainguard_test_helpers.h"
#include "consensus/AI_Neural_Link.h"
#include "support/test_data.h"

namespace {

using namespace ChainGuardV1;
using chainguard_test::advanceTo;

uint32_t be32At(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    // Reads four bytes, most significant first, with the unsigned cast keeping bytes above 0x7f
    // from being sign-extended.
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes.at(offset + i));
    return value;
}

TEST(ChainGuardTraining, HiddenWeightsFollowTheGenerator) {
    const auto expected = orvane::test::readJson("chainguard_golden.json")["hiddenWeights"];
    const auto& table = hiddenWeights();
    // The outer size is checked before the loops, because indexing a const JSON array beyond its
    // end is undefined.
    ASSERT_EQ(expected.size(), HIDDEN);
    for (size_t j = 0; j < HIDDEN; ++j)
        for (size_t k = 0; k < INPUTS; ++k) EXPECT_EQ(table[j][k], expected[j][k].get<int32_t>()) << j << "," << k;
}

TEST(ChainGuardTraining, FirstStepPredicts512FromEmptyPreviousFeatures) {
    // All previous features 0: every hidden unit is 512, and with zero readout
    // weights and biases of 512 every output is 512.
    State state;
    const Features features = {0, 1, 511, 512, 513, 1000, 1023, 1024};
    // The step predicts from the previous features held in the state, uses the new ones as the
    // target and then stores them for the next step.
    trainStep(state, features, 1);

    uint64_t squared = 0;
    for (size_t r = 0; r < OUTPUTS; ++r) {
        // The error is prediction minus target. For feature 0 it is 512, which gives 512 * 512 =
        // 262144 for each readout gradient and 512 * 1024 = 524288 for the bias. For feature 1024
        // it is -512 and the signs turn round.
        const int64_t error = 512 - features[r];
        squared += static_cast<uint64_t>(error * error);
        for (size_t k = 0; k < HIDDEN; ++k) EXPECT_EQ(state.gradient[r][k], error * 512) << r << "," << k;
        EXPECT_EQ(state.gradient[r][BIAS_INDEX], error * 1024) << r;
        EXPECT_EQ(state.previousFeatures[r], features[r]);
    }
    EXPECT_EQ(state.sumSquaredError, squared);
    EXPECT_EQ(state.sampleCount, 1u);
    EXPECT_EQ(state.weights, initialWeights()) << "weights move only at the end of a batch";
}

TEST(ChainGuardTraining, BatchUpdateTruncatesTowardZeroAndClamps) {
    struct Case {
        int32_t weight;
        int64_t gradient;
        int32_t expected;
    };
    // The weight loses gradient / 1638400, and that quotient is truncated before the subtraction.
    // 3276801 gives 2, so 0 becomes -2, while -3276799 gives -1 and 0 becomes 1. Rounding down
    // instead would turn {7, -1} into 8. The last cases ask for a move of 200 from 4000 or -4000
    // and stop at the limit of 4096 either way.
    const Case cases[] = {
        {0, -1638399, 0},   {0, -1638400, 1},          {0, 1638400, -1},         {0, 1638399, 0},
        {0, -3276799, 1},   {0, 3276801, -2},          {7, -1, 7},               {-7, 1, -7},
        {4096, -1638400, 4096}, {-4096, 1638400, -4096}, {4000, -1638400 * 200LL, 4096},
        {-4000, 1638400 * 200LL, -4096},
    };
    for (const auto& c : cases) {
        State state;
        state.weights[3][5] = c.weight;
        state.gradient[3][5] = c.gradient;
        state.weights[6][BIAS_INDEX] = c.weight;  // biases follow the same rule
        state.gradient[6][BIAS_INDEX] = c.gradient;
        applyBatchUpdate(state, 77);
        EXPECT_EQ(state.weights[3][5], c.expected) << c.weight << " - " << c.gradient;
        EXPECT_EQ(state.weights[6][BIAS_INDEX], c.expected) << "bias " << c.weight << " - " << c.gradient;
        // The whole matrix must be zero again, or the old gradients would be applied a second time
        // with the next batch.
        EXPECT_EQ(state.gradient, GradientMatrix{});
    }

    struct Loss {
        uint64_t sumSquaredError, loss;
    };
    // The loss is the error sum divided by 1600, that is 200 steps times 8 outputs, rounded down.
    // The divisor does not follow the sample count of 199 set below: 199 * 8 = 1592 would turn
    // 1599 into 1 instead of 0.
    for (const auto& c : {Loss{0, 0}, Loss{1599, 0}, Loss{1600, 1}, Loss{3199, 1}, Loss{~0ull, ~0ull / 1600}}) {
        State state;
        state.sumSquaredError = c.sumSquaredError;
        state.sampleCount = 199;
        state.epochs = 4;
        applyBatchUpdate(state, 1234);
        EXPECT_EQ(state.lastLoss, c.loss) << c.sumSquaredError;
        EXPECT_EQ(state.sumSquaredError, 0u);
        EXPECT_EQ(state.sampleCount, 0u);
        EXPECT_EQ(state.epochs, 5u);
        EXPECT_EQ(state.lastEpochHeight, 1234u);
    }
}

TEST(ChainGuardTraining, EpochClosesAtTheTwoHundredthStep) {
    ChainGuardNeural model;
    ASSERT_TRUE(model.initialize());
    // One step short of the batch, so nothing about an epoch may have been published yet.
    advanceTo(model, 199);
    auto status = model.status();
    EXPECT_EQ(status.epochs, 0u);
    EXPECT_EQ(status.sampleCount, 199u);
    EXPECT_EQ(status.lastEpochHeight, 0u);
    EXPECT_EQ(status.lastLoss, 0u);

    advanceTo(model, 200);
    status = model.status();
    EXPECT_EQ(status.epochs, 1u);
    // The 200th sample is counted and the batch closed within the same step, so a status never
    // shows a count of 200 here.
    EXPECT_EQ(status.sampleCount, 0u);
    EXPECT_EQ(status.lastEpochHeight, 200u);
    EXPECT_GT(status.lastLoss, 0u);

    // The published state agrees: gradients and error sum restarted, weights in range.
    const std::string state = model.checkpoint().substr(CHECKPOINT_STATE_OFFSET, STATE_BYTES);
    bool weightsMoved = false;
    for (size_t i = 0; i < OUTPUTS * READOUT; ++i) {
        const uint32_t weight = be32At(state, 4 * i);
        // Encoded weights carry an offset of 4096, so the range -4096 to 4096 reads as 0 to 8192.
        // A weight below the range would wrap to a large unsigned value and fail as well.
        EXPECT_LE(weight, 8192u);
        // Compares each weight with its starting value, 4608 for a bias and 4096 otherwise. A
        // single moved weight is enough, since small gradients may truncate to no change.
        weightsMoved |= weight != (i % READOUT == BIAS_INDEX ? 4608u : 4096u);
        EXPECT_EQ(be32At(state, 544 + 4 * i), 0x80000000u) << "gradient " << i;
    }
    EXPECT_TRUE(weightsMoved);
    // The error sum is a 64-bit field at offset 1124, so both of its halves have to be zero.
    EXPECT_EQ(be32At(state, 1124), 0u);
    EXPECT_EQ(be32At(state, 1128), 0u);

    // The next epoch closes exactly 200 steps later, which shows that the sample count restarted
    // from zero.
    advanceTo(model, 400);
    EXPECT_EQ(model.status().epochs, 2u);
    EXPECT_EQ(model.status().lastEpochHeight, 400u);
}

}  // namespace
