// The PoWOrV hash with every dataset word computed on demand.
#include <cstring>
#include <stdexcept>

#include "crypto/blake3.h"
#include "crypto/endian.h"
#include "crypto/sha3.h"
#include "pow/poworv.h"
#include "pow/poworv_profile.h"
#include "pow/poworv_walk.h"

namespace PoWOrV {
namespace detail {

// Only the first 16 bytes of H1 become walk keys; the other 16 affect the result through
// closingDigests alone. Rotating k1 keeps equal halves from simply cancelling in the XOR.
WalkRegisters startWalk(uint64_t nonce, const Hash32& h1) noexcept {
    const uint64_t k0 = orvane::endian::loadLE64(h1.data());
    const uint64_t k1 = orvane::endian::loadLE64(h1.data() + 8);
    return {k0, k1, nonce ^ k0 ^ rotl64(k1, 17) ^ kGolden, 0};
}

// One 48-byte buffer serves all three hashes: bytes 0-31 take the latest digest, while acc at 32
// and the nonce at 40 stay in place for the second.
Hash32 closingDigests(uint64_t nonce, const Hash32& h1, uint64_t acc) noexcept {
    uint8_t message[48];
    std::memcpy(message, h1.data(), 32);
    orvane::endian::storeLE64(message + 32, acc);
    orvane::endian::storeLE64(message + 40, nonce);
    const Hash32 h2 = blake3_256(message);

    std::memcpy(message, h2.data(), 32);
    const Hash32 h3 = finalHashSHA3(std::span<const uint8_t>(message, 48));

    std::memcpy(message, h3.data(), 32);
    // The nonce now overwrites acc, and the 40-byte span leaves out the older copy of the nonce at
    // offset 40.
    orvane::endian::storeLE64(message + 32, nonce);
    return finalHashSHA3(std::span<const uint8_t>(message, 40));
}

}  // namespace detail

// Feeding the header and nonce separately gives the digest of their concatenation without building
// it. An empty header is hashed like any other; lowMemoryHash is where it is refused.
Hash32 calculateH1ForHeader(const std::vector<uint8_t>& header, uint64_t nonce) noexcept {
    uint8_t nonceBytes[8];
    orvane::endian::storeLE64(nonceBytes, nonce);
    Sha3Context context;
    sha3_Init256(&context);
    sha3_Update(&context, header.data(), header.size());
    sha3_Update(&context, nonceBytes, sizeof(nonceBytes));
    Hash32 h1;
    std::memcpy(h1.data(), sha3_Finalize(&context), h1.size());
    return h1;
}

namespace detail {

// The message is 35 bytes: two 4-byte integers and 27 characters of text. Because steps is hashed
// too, profiles of equal size but different walk length get unrelated datasets.
Hash32 datasetSeed(uint32_t mebibytes, uint32_t steps) noexcept {
    static constexpr char kSeedText[] = "Orvane-PoWOrV-RAM-Buffer-v1";
    uint8_t message[8 + sizeof(kSeedText) - 1];
    orvane::endian::storeLE32(message, mebibytes);
    orvane::endian::storeLE32(message + 4, steps);
    std::memcpy(message + 8, kSeedText, sizeof(kSeedText) - 1);  // without the NUL
    return finalHashSHA3(std::span<const uint8_t>(message, sizeof(message)));
}

// Lane i takes seed bytes 8i to 8i+7, the order in which datasetWord places them in the Keccak
// state.
SeedLanes seedLanes(const Hash32& seed) noexcept {
    SeedLanes lanes;
    for (size_t i = 0; i < 4; ++i) lanes.lanes[i] = orvane::endian::loadLE64(seed.data() + 8 * i);
    return lanes;
}

}  // namespace detail

std::vector<uint8_t> makeDatasetSeed(uint32_t mebibytes, uint32_t steps) {
    const Hash32 seed = detail::datasetSeed(mebibytes, steps);
    return {seed.begin(), seed.end()};
}

// Lacking the length block, this does not reproduce published SipHash-2-4 test vectors.
uint64_t siphash24_u64(uint64_t k0, uint64_t k1, uint64_t m) noexcept { return detail::sipHashOneWord(k0, k1, m); }

// Reads exactly 48 bytes through the bare pointer, so the caller must supply that many.
Hash32 blake3_256(const uint8_t* input) noexcept { return orvane::blake3Hash256(std::span<const uint8_t>(input, 48)); }

// The tag and fields have fixed widths, 15 + 32 + 32 + 8 = 87 bytes, so no separators are needed;
// their order is part of the result.
std::string poworvProofHex(const Hash32& a, const Hash32& b, uint32_t x, uint32_t y) {
    static constexpr char kTag[] = "POWORV_PROOF_V1";
    uint8_t suffix[8];
    orvane::endian::storeLE32(suffix, x);
    orvane::endian::storeLE32(suffix + 4, y);
    orvane::Blake3Hasher hasher;
    hasher.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kTag), sizeof(kTag) - 1));
    hasher.update(a);
    hasher.update(b);
    hasher.update(suffix);
    return hashToHex(hasher.finalize());
}

Hash32 finalizeCPULowMemory(uint64_t nonce, const Hash32& h1, uint32_t bits) noexcept {
    // Bits 0x1d00ffff lie one exponent step above the base, which is level 97: 2048 + 100 * 97 *
    // 2048 / 14000 gives 3466 MiB, and the walk grows to 2556 steps.
    const MemoryProfile profile = profileForBits(bits);
    const detail::SeedLanes seedLanes = detail::seedLanes(detail::datasetSeed(profile.mebibytes, profile.steps));

    // Each step costs one Keccak permutation instead of a memory read, so no dataset is allocated.
    // The profile never falls below 2048 MiB, which keeps the walk's modulus nonzero.
    const uint64_t acc = detail::walkAccumulator(nonce, h1, profile.steps, profile.words(),
                                                 [&seedLanes](uint64_t index) noexcept {
                                                     return detail::datasetWord(seedLanes, index);
                                                 });
    return detail::closingDigests(nonce, h1, acc);
}

namespace detail {

// The empty header is the only input refused. Malformed bits such as 0 still hash, at the cap of
// 14746 MiB and 14746 steps.
Hash32 lowMemoryHash(const std::vector<uint8_t>& header, uint32_t bits, uint64_t nonce) {
    if (header.empty()) throw std::invalid_argument("PoWOrV verifier received an empty header");
    return finalizeCPULowMemory(nonce, calculateH1ForHeader(header, nonce), bits);
}

}  // namespace detail

}  // namespace PoWOrV
