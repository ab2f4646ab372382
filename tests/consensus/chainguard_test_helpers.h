// Small builders shared by the ChainGuard tests: a synthetic chain to train
// on, valid checkpoints for any height, and a whole-status comparison.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "consensus/AI_Neural_Link.h"

namespace chainguard_test {

// A canonical block hash for each height of the synthetic chain.
inline std::string blockHashAt(uint32_t height) {
    return ChainGuardV1::sha3Hex("block-" + std::to_string(height));
}

// Features that vary with the height and span 0..1024.
inline std::array<int, 8> featuresAt(uint32_t height) {
    std::array<int, 8> features{};
    for (size_t k = 0; k < features.size(); ++k) features[k] = static_cast<int>((height * 37 + k * 101) % 1025);
    return features;
}

// Trains the model along the synthetic chain up to `height`.
inline void advanceTo(ChainGuardNeural& model, uint32_t height) {
    for (uint32_t next = model.status().height + 1; next <= height; ++next) {
        ASSERT_TRUE(model.advance(featuresAt(next), next, model.status().tipHash, blockHashAt(next))) << next;
    }
}

// A well-formed checkpoint for this program's profile; `variant` picks one
// of many distinct records for the same height.
inline std::string forgedCheckpoint(uint32_t height, uint32_t variant = 0) {
    ChainGuardV1::State state;
    state.epochs = variant;
    return ChainGuardV1::encodeCheckpoint(ChainGuardNeural::profileHash(), height, blockHashAt(height), state);
}

inline auto statusFields(const ChainGuardNeural::Status& s) {
    return std::tie(s.ready, s.caughtUp, s.storedCheckpointMatched, s.height, s.sampleCount, s.epochs,
                    s.lastEpochHeight, s.lastLoss, s.matches, s.mismatches, s.pendingCandidates, s.tipHash,
                    s.stateHash, s.profileHash, s.error);
}

inline bool sameStatus(const ChainGuardNeural::Status& a, const ChainGuardNeural::Status& b) {
    return statusFields(a) == statusFields(b);
}

}  // namespace chainguard_test
