// SHAKE256 (FIPS 202) over the scalar Keccak-f[1600]: a streaming absorber and
// squeezer for inputs of any length (SPHINCS+ message hashing, the long
// tweakable hashes). The caller owns the object, normally a local, so any
// number of threads may hash at once; nothing here is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane {

class Shake256 {
public:
    static constexpr size_t kRateBytes = 136;

    Shake256() noexcept;
    ~Shake256();
    Shake256(const Shake256&) = delete;
    Shake256& operator=(const Shake256&) = delete;

    // Absorbs the bytes; any split of one input into calls gives the same output.
    // Absorbing after the first squeeze is refused (ignored) in release builds.
    void absorb(std::span<const uint8_t> bytes) noexcept;

    // Pads on the first call, then writes the next output bytes of the stream.
    void squeeze(std::span<uint8_t> output) noexcept;

private:
    void finish() noexcept;

    uint64_t lanes_[25];
    size_t position_ = 0;  // byte offset within the current block of the rate
    bool squeezing_ = false;
};

// One-shot SHAKE256 of the input into the whole output span.
void shake256(std::span<uint8_t> output, std::span<const uint8_t> input) noexcept;

}  // namespace orvane
