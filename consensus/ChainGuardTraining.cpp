/*
 * Trains the readout weights in exact integer arithmetic, one sample per call of trainStep. A call
 * predicts the given features from those kept by the call before, adds error and gradient to the
 * State, and then keeps the new features for the next call. The weights stay fixed within a batch;
 * the 200th sample hands over to applyBatchUpdate, which moves them and restarts the sums.
 */
#include "consensus/ChainGuardTraining.h"

#include <algorithm>

namespace ChainGuardV1 {

namespace {

constexpr HiddenWeightTable makeHiddenWeights() noexcept {
    HiddenWeightTable table{};
    uint32_t x = GENERATOR_SEED;  // unsigned: the generator wraps mod 2^32 by definition
    for (auto& row : table) {
        for (auto& weight : row) {
            x = GENERATOR_MULTIPLIER * x + GENERATOR_INCREMENT;
            // The shift keeps the top 10 bits, 0..1023, so the weight lies in -512..511. Rows are
            // filled in order, and another order would give another network.
            weight = static_cast<int32_t>(x >> HIDDEN_WEIGHT_SHIFT) - HIDDEN_WEIGHT_OFFSET;
        }
    }
    return table;
}

constexpr HiddenWeightTable HIDDEN_WEIGHTS = makeHiddenWeights();

// Built-in division truncates toward zero, which is the rule; the clamp
// then bounds the activation.
constexpr int64_t activation(int64_t sum) noexcept {
    // A sum of 524288 gives 512; negative sums give 0 and sums above 1048576 give 1024.
    return std::clamp<int64_t>(sum / SCALE, 0, SCALE);
}

}  // namespace

const HiddenWeightTable& hiddenWeights() noexcept {
    return HIDDEN_WEIGHTS;
}

bool featuresInRange(const Features& features) noexcept {
    return std::all_of(features.begin(), features.end(), [](int value) { return value >= 0 && value <= SCALE; });
}

void trainStep(State& state, const Features& features, uint32_t height) noexcept {
    // The hidden layer sees the previous block's features: the network learns
    // to predict each block from the one before it.
    std::array<int64_t, READOUT> hidden{};
    for (size_t j = 0; j < HIDDEN; ++j) {
        // The bias is scaled like the products beside it. On the initial state the previous
        // features are all 0, so each hidden unit is 512 x 1024 / 1024 = 512.
        int64_t sum = int64_t{HIDDEN_BIAS} * SCALE;
        for (size_t k = 0; k < INPUTS; ++k) sum += int64_t{state.previousFeatures[k]} * HIDDEN_WEIGHTS[j][k];
        hidden[j] = activation(sum);
    }
    hidden[BIAS_INDEX] = SCALE;

    for (size_t r = 0; r < OUTPUTS; ++r) {
        const auto& weights = state.weights[r];
        int64_t sum = 0;
        for (size_t k = 0; k < READOUT; ++k) sum += int64_t{weights[k]} * hidden[k];
        // Positive when the prediction is too high. On the initial state each prediction is 512,
        // so a feature of 100 gives an error of 412, adds 169744 to the squared error and 412 x
        // 1024 = 421888 to the bias gradient.
        const int64_t error = activation(sum) - features[r];
        state.sumSquaredError += static_cast<uint64_t>(error * error);
        auto& gradient = state.gradient[r];
        for (size_t k = 0; k < READOUT; ++k) gradient[k] += error * hidden[k];
    }

    // Must follow the hidden layer's computation, which still needs the old values.
    for (size_t k = 0; k < INPUTS; ++k) state.previousFeatures[k] = features[k];
    if (++state.sampleCount == BATCH) applyBatchUpdate(state, height);
}

void applyBatchUpdate(State& state, uint32_t height) noexcept {
    for (size_t r = 0; r < OUTPUTS; ++r) {
        for (size_t k = 0; k < READOUT; ++k) {
            // The divisor is 1638400. If all 200 samples had the error 412, the bias gradient
            // would be 84377600, the quotient 51 and a bias of 512 would become 461. Gradients
            // smaller than the divisor move nothing and are still cleared.
            const int64_t moved = int64_t{state.weights[r][k]} - state.gradient[r][k] / UPDATE_DIVISOR;
            state.weights[r][k] = static_cast<int32_t>(std::clamp<int64_t>(moved, -WEIGHT_LIMIT, WEIGHT_LIMIT));
            state.gradient[r][k] = 0;
        }
    }
    state.lastLoss = state.sumSquaredError / LOSS_DIVISOR;
    state.sumSquaredError = 0;
    state.sampleCount = 0;
    ++state.epochs;
    state.lastEpochHeight = height;
}

}  // namespace ChainGuardV1
