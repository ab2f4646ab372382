// The PoWOrV walk, written once for every place that evaluates it: the
// low-memory verifier recomputes each dataset word, the miners read it from
// the dataset in memory. Both instantiate walkAccumulator with their own word
// source, so the two forms cannot drift apart. Engine-internal; pure.
#pragma once

#include <cstdint>

#include "crypto/keccak.h"
#include "pow/sha3_digest.h"

namespace PoWOrV::detail {

inline constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

[[nodiscard]] constexpr uint64_t rotl64(uint64_t value, unsigned shift) noexcept {
    return (value << shift) | (value >> (64 - shift));
}

constexpr void sipRound(uint64_t& s0, uint64_t& s1, uint64_t& s2, uint64_t& s3) noexcept {
    s0 += s1; s1 = rotl64(s1, 13); s1 ^= s0; s0 = rotl64(s0, 32);
    s2 += s3; s3 = rotl64(s3, 16); s3 ^= s2;
    s0 += s3; s3 = rotl64(s3, 21); s3 ^= s0;
    s2 += s1; s1 = rotl64(s1, 17); s1 ^= s2; s2 = rotl64(s2, 32);
}

// SipHash-2-4 over the single word m, without the length block.
[[nodiscard]] constexpr uint64_t sipHashOneWord(uint64_t k0, uint64_t k1, uint64_t m) noexcept {
    uint64_t s0 = k0 ^ 0x736f6d6570736575ULL;
    uint64_t s1 = k1 ^ 0x646f72616e646f6dULL;
    uint64_t s2 = k0 ^ 0x6c7967656e657261ULL;
    uint64_t s3 = k1 ^ 0x7465646279746573ULL;
    s3 ^= m;
    sipRound(s0, s1, s2, s3);
    sipRound(s0, s1, s2, s3);
    s0 ^= m;
    s2 ^= 0xff;
    for (int i = 0; i < 4; ++i) sipRound(s0, s1, s2, s3);
    return s0 ^ s1 ^ s2 ^ s3;
}

// The dataset seed as the four little-endian lanes it occupies in SHA-3's state.
struct SeedLanes {
    uint64_t lanes[4];
};

// S = SHA3-256(LE32(MiB) || LE32(steps) || "Orvane-PoWOrV-RAM-Buffer-v1").
[[nodiscard]] Hash32 datasetSeed(uint32_t mebibytes, uint32_t steps) noexcept;
[[nodiscard]] SeedLanes seedLanes(const Hash32& seed) noexcept;

// W(index): the first 8 bytes of SHA3-256(seed || LE64(index)), little-endian.
// The 40-byte message fits one block, so the padded state is laid out by hand
// and permuted once.
[[nodiscard]] inline uint64_t datasetWord(const SeedLanes& seed, uint64_t index) noexcept {
    uint64_t state[25] = {seed.lanes[0], seed.lanes[1], seed.lanes[2], seed.lanes[3], index, 0x06};
    state[16] = 0x8000000000000000ULL;  // last bit of the 136-byte rate
    keccakf(state);
    return state[0];
}

// One nonce's walk registers. index() and absorb() are the one definition of
// a walk step, shared by every form of the walk.
struct WalkRegisters {
    uint64_t k0;
    uint64_t k1;
    uint64_t state;
    uint64_t acc;

    // The dataset index of step r, before reduction modulo N.
    [[nodiscard]] uint64_t index(uint64_t r) const noexcept {
        return sipHashOneWord(k0 ^ acc, k1 + state, state ^ acc ^ (r << 32));
    }
    // Folds in step r's index and the word read for it.
    void absorb(uint64_t r, uint64_t idx, uint64_t word) noexcept {
        acc = rotl64(acc ^ idx ^ word, 17) + kGolden + r;
        state = rotl64(state + word + r, 23) ^ acc;
    }
};

// The registers before the first step: k0, k1 from H1, state from the nonce, acc = 0.
[[nodiscard]] WalkRegisters startWalk(uint64_t nonce, const Hash32& h1) noexcept;

// Runs the walk of `steps` steps over N words; wordAt(i) must return W(i) for
// i < N. Returns the accumulator, the only register the closing digests use.
template <typename WordAt>
[[nodiscard]] inline uint64_t walkAccumulator(uint64_t nonce, const Hash32& h1, uint32_t steps, uint64_t wordCount,
                                              const WordAt& wordAt) noexcept {
    WalkRegisters walk = startWalk(nonce, h1);
    for (uint64_t r = 0; r < steps; ++r) {
        const uint64_t idx = walk.index(r);
        walk.absorb(r, idx, wordAt(idx % wordCount));
    }
    return walk.acc;
}

// idx mod N for the walk over words in memory. N is a power of two for the
// base profile (2^28 words), where a mask gives the same remainder as the
// division at a fraction of its cost; every other N divides.
class WordIndexReducer {
public:
    explicit WordIndexReducer(uint64_t wordCount) noexcept
        : wordCount_(wordCount), powerOfTwo_(wordCount != 0 && (wordCount & (wordCount - 1)) == 0) {}
    [[nodiscard]] uint64_t operator()(uint64_t idx) const noexcept {
        return powerOfTwo_ ? idx & (wordCount_ - 1) : idx % wordCount_;
    }

private:
    uint64_t wordCount_;
    bool powerOfTwo_;
};

// Advances `count` independent walks (count <= MaxLanes) together over words
// held in memory: each round computes every walk's index before it reads any
// word, so the reads' memory latencies overlap instead of adding up. Each walk
// gets exactly the steps walkAccumulator would give it. shouldStop() is asked
// before every round, so a stop ends the group within one step; returns false
// when it did (the walks are then incomplete and must be dropped).
// No software prefetch: over gigabytes nearly every read also misses the TLB,
// and measured prefetches then cost more than they hide.
template <size_t MaxLanes, typename ShouldStop>
[[nodiscard]] inline bool walkInterleavedInMemory(WalkRegisters (&walks)[MaxLanes], size_t count, uint32_t steps,
                                                  const uint64_t* words, uint64_t wordCount,
                                                  const ShouldStop& shouldStop) noexcept {
    const WordIndexReducer reduce(wordCount);
    for (uint64_t r = 0; r < steps; ++r) {
        if (shouldStop()) return false;
        uint64_t idx[MaxLanes];
        const uint64_t* at[MaxLanes];
        for (size_t j = 0; j < count; ++j) {
            idx[j] = walks[j].index(r);
            at[j] = words + reduce(idx[j]);
        }
        for (size_t j = 0; j < count; ++j) walks[j].absorb(r, idx[j], *at[j]);
    }
    return true;
}

// H2 = BLAKE3(H1 || acc || nonce), H3 = SHA3(H2 || acc || nonce), hash = SHA3(H3 || nonce).
[[nodiscard]] Hash32 closingDigests(uint64_t nonce, const Hash32& h1, uint64_t acc) noexcept;

}  // namespace PoWOrV::detail
