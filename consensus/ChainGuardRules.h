// The fixed rules of ChainGuard, the advisory integer network every node
// trains on its own accepted chain: the rules text that names them, the
// constants the arithmetic uses, and the SHA3-256 helper behind every digest
// of the model. Pure values and functions: no state, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ChainGuardV1 {

inline constexpr uint32_t VERSION = 1;

// Fixed point: 1024 stands for 1.0; features and activations lie in 0..SCALE.
inline constexpr int32_t SCALE = 1024;

inline constexpr size_t INPUTS = 8;
inline constexpr size_t HIDDEN = 16;
inline constexpr size_t OUTPUTS = 8;
// Per output: one readout weight per hidden unit, then the output bias.
inline constexpr size_t READOUT = HIDDEN + 1;
inline constexpr size_t BIAS_INDEX = HIDDEN;

// The generator of the fixed hidden weights: x' = (MULTIPLIER x + INCREMENT) mod 2^32.
inline constexpr uint32_t GENERATOR_SEED = 1330796097u;
inline constexpr uint32_t GENERATOR_MULTIPLIER = 1664525u;
inline constexpr uint32_t GENERATOR_INCREMENT = 1013904223u;
inline constexpr unsigned HIDDEN_WEIGHT_SHIFT = 22;
inline constexpr int32_t HIDDEN_WEIGHT_OFFSET = 512;
inline constexpr int32_t HIDDEN_BIAS = 512;

inline constexpr int32_t INITIAL_OUTPUT_BIAS = 512;
inline constexpr int32_t WEIGHT_LIMIT = 4096;

// Samples per weight update; the update divides each gradient by BATCH x SCALE x 8
// (a learning rate of 1/8) and the loss is the squared error over BATCH x OUTPUTS.
inline constexpr uint32_t BATCH = 200;
inline constexpr int64_t UPDATE_DIVISOR = int64_t{BATCH} * SCALE * 8;
inline constexpr uint64_t LOSS_DIVISOR = uint64_t{BATCH} * OUTPUTS;

// The encoding offsets of the state: weights stored plus 4096, gradients' low
// 32 bits plus 2^31.
inline constexpr uint32_t WEIGHT_ENCODING_OFFSET = 4096u;
inline constexpr uint32_t GRADIENT_ENCODING_OFFSET = 2147483648u;

// The rules text, byte for byte as it is hashed (593 bytes, no line feed or NUL).
[[nodiscard]] std::string rulesText();

// SHA3-256 of the bytes as 64 lowercase hex characters.
// Throws std::runtime_error "ChainGuard SHA3-256 unavailable" when OpenSSL cannot compute it.
[[nodiscard]] std::string sha3Hex(std::string_view bytes);

// True when the text is exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool isLowerHex64(std::string_view text) noexcept;

}  // namespace ChainGuardV1
