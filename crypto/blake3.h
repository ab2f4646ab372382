// BLAKE3 in its plain hash mode with the default 32-byte output, for inputs
// of any length (the keyed and key-derivation modes are not used here).
// Blake3Hasher is a value owned by its caller; it holds no global state, so
// any number of threads may hash at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane {

class Blake3Hasher {
public:
    static constexpr size_t kBlockLength = 64;
    static constexpr size_t kChunkLength = 1024;
    static constexpr size_t kDigestLength = 32;
    using Digest = std::array<uint8_t, kDigestLength>;

    Blake3Hasher() noexcept;

    // Absorbs the bytes; any split of one input into successive calls gives the same digest.
    void update(std::span<const uint8_t> input) noexcept;

    // The 32-byte hash of everything absorbed so far; the hasher is left unchanged.
    [[nodiscard]] Digest finalize() const noexcept;

private:
    using ChainingValue = std::array<uint32_t, 8>;

    // The chunk being filled: its chaining value, the block not yet compressed.
    struct ChunkState {
        ChainingValue chainingValue;
        uint64_t chunkCounter;
        std::array<uint8_t, kBlockLength> block;
        uint8_t blockLength;
        uint8_t blocksCompressed;

        [[nodiscard]] size_t length() const noexcept {
            return kBlockLength * blocksCompressed + blockLength;
        }
    };

    void startChunk(uint64_t chunkCounter) noexcept;
    void absorbIntoChunk(std::span<const uint8_t> input) noexcept;
    void pushChunkChainingValue(ChainingValue chainingValue, uint64_t totalChunks) noexcept;

    // Enough for 2^54 chunks, far beyond any input a node hashes.
    static constexpr size_t kMaxStackDepth = 54;

    ChunkState chunk_;
    std::array<ChainingValue, kMaxStackDepth> stack_;
    size_t stackDepth_ = 0;
};

// BLAKE3-256 of the bytes in one call.
[[nodiscard]] Blake3Hasher::Digest blake3Hash256(std::span<const uint8_t> input) noexcept;

}  // namespace orvane
