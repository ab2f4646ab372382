// The ChainGuard network state and its two byte forms: the 1148-byte state
// encoding (also the tail of the initial commitment that the genesis block
// binds) and the 1352-byte "CGAI0001" checkpoint that nodes store and swap.
// Pure values and codecs: the model (consensus/AI_Neural_Link.h) owns the one
// live State under its own mutex; nothing here locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "consensus/ChainGuardRules.h"

namespace ChainGuardV1 {

using WeightMatrix = std::array<std::array<int32_t, READOUT>, OUTPUTS>;
using GradientMatrix = std::array<std::array<int64_t, READOUT>, OUTPUTS>;

// Readout weights 0, output biases INITIAL_OUTPUT_BIAS.
[[nodiscard]] constexpr WeightMatrix initialWeights() noexcept {
    WeightMatrix weights{};
    for (auto& row : weights) row[BIAS_INDEX] = INITIAL_OUTPUT_BIAS;
    return weights;
}

// The trained part of the network. The default value is the initial state.
struct State {
    WeightMatrix weights = initialWeights();  // each within -WEIGHT_LIMIT..WEIGHT_LIMIT
    GradientMatrix gradient{};                // accumulated since the last update
    std::array<int32_t, INPUTS> previousFeatures{};
    uint32_t sampleCount = 0;  // 0..BATCH-1 between steps
    uint64_t sumSquaredError = 0;
    uint64_t lastLoss = 0;
    uint32_t epochs = 0;
    uint32_t lastEpochHeight = 0;
};

inline constexpr size_t STATE_BYTES = 1148;
inline constexpr std::string_view INITIAL_COMMITMENT_HEADER = "CGAI-INITIAL-V1\n";
inline constexpr size_t INITIAL_COMMITMENT_BYTES = 1758;

// Checkpoint record layout.
inline constexpr std::string_view CHECKPOINT_MAGIC = "CGAI0001";
inline constexpr size_t CHECKPOINT_PROFILE_OFFSET = 8;
inline constexpr size_t CHECKPOINT_HEIGHT_OFFSET = 72;
inline constexpr size_t CHECKPOINT_TIP_OFFSET = 76;
inline constexpr size_t CHECKPOINT_STATE_OFFSET = 140;
inline constexpr size_t CHECKPOINT_DIGEST_OFFSET = CHECKPOINT_STATE_OFFSET + STATE_BYTES;  // 1288
inline constexpr size_t CHECKPOINT_BYTES = CHECKPOINT_DIGEST_OFFSET + 64;                  // 1352
// Heights at or above this are refused in a record.
inline constexpr uint32_t CHECKPOINT_HEIGHT_LIMIT = 0x80000000u;

// The 1148-byte big-endian encoding of the state.
[[nodiscard]] std::string stateBytes(const State& state);

// "CGAI-INITIAL-V1\n", the rules text, a line feed and the initial state's
// encoding: the 1758 bytes whose digest the genesis block commits to.
[[nodiscard]] std::string initialCommitmentBytes();

// The 1352-byte checkpoint of a state at a height and block hash, closed by
// the SHA3-256 of its first 1288 bytes. Throws std::invalid_argument when the
// profile or tip hash is not 64 characters, and what sha3Hex throws.
[[nodiscard]] std::string encodeCheckpoint(std::string_view profileHash, uint32_t height, std::string_view tipHash,
                                           const State& state);

// The height of a record that is well formed for this profile: the exact
// length, the magic, the profile hash, a lowercase block hash, a closing digest
// that matches and a height below 2^31. Anything else gives no value. The state
// inside is not decoded. Throws only what sha3Hex throws.
[[nodiscard]] std::optional<uint32_t> wellFormedCheckpointHeight(std::string_view record,
                                                                 std::string_view profileHash);

}  // namespace ChainGuardV1
