/*
 * Computes BLAKE3 as a tree: each 1024-byte chunk is chained block by block through compress(),
 * and the chaining values of finished chunks are merged pairwise into parents kept on stack_.
 * update() holds back the newest full block or chunk until more input arrives, because the last
 * block and the root need flags that cannot be added afterwards. finalize() closes the open chunk,
 * folds the stack from its top down and sets the root flag on the final compression alone.
 */
#include "crypto/blake3.h"

#include <algorithm>
#include <cstring>

#include "crypto/endian.h"

namespace orvane {
namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Message word order of round r + 1 given that of round r.
constexpr std::array<uint8_t, 16> kMessagePermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Each flag has its own bit so that several can be combined in one word. They make a chunk block,
// a parent and the root compress differently even when the message words are equal.
constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;

// The shift must lie in 1..31: with 0 the left shift would be by the full 32 bits, which is
// undefined.
[[nodiscard]] constexpr uint32_t rotr(uint32_t value, unsigned shift) noexcept {
    return (value >> shift) | (value << (32 - shift));
}

// Sums wrap modulo 2^32. Every step reads a word that the step before it has just written, so the
// lines cannot be reordered.
inline void mix(uint32_t* s, size_t a, size_t b, size_t c, size_t d, uint32_t x, uint32_t y) noexcept {
    s[a] = s[a] + s[b] + x;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + y;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// The compression function; returns all 16 output words (the first 8 are the
// next chaining value, all 16 the root output block).
std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& chainingValue, const std::array<uint32_t, 16>& words,
                                  uint64_t counter, uint32_t blockLength, uint32_t flags) noexcept {
    // The counter enters as two words, low half first. The block length is part of the state, so a
    // short block padded with zeros differs from a longer one that really ends in zeros.
    std::array<uint32_t, 16> s = {chainingValue[0], chainingValue[1], chainingValue[2], chainingValue[3],
                                  chainingValue[4], chainingValue[5], chainingValue[6], chainingValue[7],
                                  kIv[0], kIv[1], kIv[2], kIv[3],
                                  static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                                  blockLength, flags};
    std::array<uint32_t, 16> m = words;
    for (int round = 0; round < 7; ++round) {
        // With the state seen as a 4x4 matrix, these four calls mix its columns; they touch
        // disjoint words.
        mix(s.data(), 0, 4, 8, 12, m[0], m[1]);
        mix(s.data(), 1, 5, 9, 13, m[2], m[3]);
        mix(s.data(), 2, 6, 10, 14, m[4], m[5]);
        mix(s.data(), 3, 7, 11, 15, m[6], m[7]);
        // The next four mix the diagonals, which carries each column's result into the other
        // columns.
        mix(s.data(), 0, 5, 10, 15, m[8], m[9]);
        mix(s.data(), 1, 6, 11, 12, m[10], m[11]);
        mix(s.data(), 2, 7, 8, 13, m[12], m[13]);
        mix(s.data(), 3, 4, 9, 14, m[14], m[15]);
        // No round follows the seventh, so the last reordering would be wasted.
        if (round == 6) break;
        // A second array is needed, as reordering in place would overwrite words still to be read.
        // After the first pass m[0] holds original word 2 and m[1] word 6.
        std::array<uint32_t, 16> permuted;
        for (size_t i = 0; i < 16; ++i) permuted[i] = m[kMessagePermutation[i]];
        m = permuted;
    }
    // Folding the upper half into the lower gives the next chaining value. The upper half takes in
    // the old chaining value, but the callers here read only the first eight words.
    for (size_t i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= chainingValue[i];
    }
    return s;
}

// Reads all 64 bytes, so a partly filled block must already be padded with zeros.
[[nodiscard]] std::array<uint32_t, 16> wordsOf(const uint8_t* block) noexcept {
    std::array<uint32_t, 16> words;
    for (size_t i = 0; i < 16; ++i) words[i] = endian::loadLE32(block + 4 * i);
    return words;
}

[[nodiscard]] std::array<uint32_t, 8> firstEight(const std::array<uint32_t, 16>& words) noexcept {
    std::array<uint32_t, 8> head;
    std::copy_n(words.begin(), 8, head.begin());
    return head;
}

// The inputs of one compression not yet run, so that the caller can still
// decide whether it is the root.
struct PendingOutput {
    std::array<uint32_t, 8> chainingValue;
    std::array<uint32_t, 16> words;
    uint64_t counter;
    uint32_t blockLength;
    uint32_t flags;

    [[nodiscard]] std::array<uint32_t, 8> chainingValueOut() const noexcept {
        return firstEight(compress(chainingValue, words, counter, blockLength, flags));
    }
};

[[nodiscard]] PendingOutput parentOutput(const std::array<uint32_t, 8>& left,
                                         const std::array<uint32_t, 8>& right) noexcept {
    // The two 32-byte chaining values exactly fill one 64-byte block. Left must be the earlier
    // subtree: swapping them changes the hash.
    PendingOutput output{kIv, {}, 0, Blake3Hasher::kBlockLength, kParent};
    std::copy(left.begin(), left.end(), output.words.begin());
    std::copy(right.begin(), right.end(), output.words.begin() + 8);
    return output;
}

}  // namespace

// stack_ stays uninitialised; only entries below stackDepth_, which starts at 0, are ever read.
Blake3Hasher::Blake3Hasher() noexcept { startChunk(0); }

void Blake3Hasher::startChunk(uint64_t chunkCounter) noexcept {
    chunk_.chainingValue = kIv;
    chunk_.chunkCounter = chunkCounter;
    chunk_.block.fill(0);
    chunk_.blockLength = 0;
    chunk_.blocksCompressed = 0;
}

// The input must fit into the rest of the chunk, which update() ensures; chunk ends are not
// checked here.
void Blake3Hasher::absorbIntoChunk(std::span<const uint8_t> input) noexcept {
    while (!input.empty()) {
        // A full block is compressed only once more input follows: the last
        // block of a chunk needs the chunk-end flag.
        if (chunk_.blockLength == kBlockLength) {
            const uint32_t flags = chunk_.blocksCompressed == 0 ? kChunkStart : 0;
            chunk_.chainingValue = firstEight(compress(chunk_.chainingValue, wordsOf(chunk_.block.data()),
                                                       chunk_.chunkCounter, kBlockLength, flags));
            ++chunk_.blocksCompressed;
            // Clears the old bytes, which would otherwise remain as padding behind a shorter last
            // block.
            chunk_.block.fill(0);
            chunk_.blockLength = 0;
        }
        const size_t take = std::min(kBlockLength - chunk_.blockLength, input.size());
        std::memcpy(chunk_.block.data() + chunk_.blockLength, input.data(), take);
        chunk_.blockLength = static_cast<uint8_t>(chunk_.blockLength + take);
        input = input.subspan(take);
    }
}

// totalChunks counts the chunk being added and must not be 0, which has no set bit to stop the
// loop. With 3 chunks nothing merges and the stack holds {1-2, 3}; chunk 4 (binary 100) merges
// with 3, then with 1-2, leaving one entry.
void Blake3Hasher::pushChunkChainingValue(ChainingValue chainingValue, uint64_t totalChunks) noexcept {
    // Each trailing zero bit of the chunk count closes one complete subtree.
    while ((totalChunks & 1) == 0) {
        chainingValue = parentOutput(stack_[--stackDepth_], chainingValue).chainingValueOut();
        totalChunks >>= 1;
    }
    stack_[stackDepth_++] = chainingValue;
}

void Blake3Hasher::update(std::span<const uint8_t> input) noexcept {
    while (!input.empty()) {
        // A full chunk is closed only when more input follows, since it might be the root. After
        // 1024 bytes it is still open; byte 1025 closes it and starts the second chunk.
        if (chunk_.length() == kChunkLength) {
            const PendingOutput last{chunk_.chainingValue, wordsOf(chunk_.block.data()), chunk_.chunkCounter,
                                     chunk_.blockLength,
                                     kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u)};
            // Chunks are numbered from 0, so this is both the count of finished chunks and the
            // number of the next one.
            const uint64_t totalChunks = chunk_.chunkCounter + 1;
            pushChunkChainingValue(last.chainingValueOut(), totalChunks);
            startChunk(totalChunks);
        }
        const size_t take = std::min(kChunkLength - chunk_.length(), input.size());
        absorbIntoChunk(input.first(take));
        input = input.subspan(take);
    }
}

Blake3Hasher::Digest Blake3Hasher::finalize() const noexcept {
    // Works on a copy, so update() may go on afterwards. Empty input gives one zero block of
    // length 0 with the start and end flags.
    PendingOutput output{chunk_.chainingValue, wordsOf(chunk_.block.data()), chunk_.chunkCounter,
                         chunk_.blockLength, kChunkEnd | (chunk_.blocksCompressed == 0 ? kChunkStart : 0u)};
    // The top entry is the latest subtree and thus the nearest left neighbour of what has been
    // folded so far. With three chunks, the open third becomes the right child beside the parent
    // of 1-2.
    for (size_t i = stackDepth_; i > 0; --i) {
        output = parentOutput(stack_[i - 1], output.chainingValueOut());
    }
    // The counter 0 agrees with output.counter: a lone chunk is number 0, and parents carry 0.
    const auto words = compress(output.chainingValue, output.words, 0, output.blockLength, output.flags | kRoot);
    Digest digest;
    for (size_t i = 0; i < 8; ++i) endian::storeLE32(digest.data() + 4 * i, words[i]);
    return digest;
}

Blake3Hasher::Digest blake3Hash256(std::span<const uint8_t> input) noexcept {
    Blake3Hasher hasher;
    hasher.update(input);
    return hasher.finalize();
}

}  // namespace orvane
