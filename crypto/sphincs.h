// SPHINCS+-SHAKE-256f-simple, round 3.1 of the submission (not FIPS 205):
// n = 32, h = 68, d = 17, FORS with k = 35 trees of height 9, WOTS+ w = 16.
// Key pairs come from a 96-byte seed (SK.seed | SK.prf | PK.seed); signing is
// randomised by default; verification never throws. Stateless and reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvane::sphincs {

inline constexpr size_t kHashBytes = 32;
inline constexpr size_t kSeedBytes = 3 * kHashBytes;        // 96
inline constexpr size_t kPublicKeyBytes = 2 * kHashBytes;   // PK.seed | PK.root
inline constexpr size_t kSecretKeyBytes = 4 * kHashBytes;   // SK.seed | SK.prf | PK.seed | PK.root
inline constexpr size_t kSignatureBytes = 49856;
inline constexpr size_t kRandomnessBytes = kHashBytes;      // the optional randomness of signing

// Derives the key pair from the seed. Writes exactly kPublicKeyBytes and kSecretKeyBytes.
void keyPairFromSeed(std::span<const uint8_t, kSeedBytes> seed, std::span<uint8_t, kPublicKeyBytes> publicKey,
                     std::span<uint8_t, kSecretKeyBytes> secretKey) noexcept;

// Signs with fresh randomness from the operating system's secure source.
// Returns a kSignatureBytes signature; throws std::runtime_error when no
// randomness can be drawn.
[[nodiscard]] std::vector<uint8_t> sign(std::span<const uint8_t> message,
                                        std::span<const uint8_t, kSecretKeyBytes> secretKey);

// Signs with the caller's optional randomness (for known-answer tests; the
// reference's deterministic mode passes PK.seed here).
[[nodiscard]] std::vector<uint8_t> signWithRandomness(std::span<const uint8_t> message,
                                                      std::span<const uint8_t, kSecretKeyBytes> secretKey,
                                                      std::span<const uint8_t, kRandomnessBytes> randomness);

// True iff the signature is exactly kSignatureBytes long and valid for the
// message under the key; any other input gives false.
[[nodiscard]] bool verify(std::span<const uint8_t> signature, std::span<const uint8_t> message,
                          std::span<const uint8_t> publicKey) noexcept;

}  // namespace orvane::sphincs
