// The SPHINCS+ operations with the parallel Keccak form passed in, so that
// tests and benchmarks can run the portable and the vector forms side by
// side. crypto/sphincs.h is the interface for everyone else; it calls these
// with bestKeccakParallel(). Stateless and reentrant.
#pragma once

#include <span>

#include "crypto/keccak_parallel.h"
#include "crypto/sphincs.h"

namespace orvane::sphincs {

// As keyPairFromSeed.
void keyPairFromSeedWith(const KeccakParallelForm& keccak, std::span<const uint8_t, kSeedBytes> seed,
                         std::span<uint8_t, kPublicKeyBytes> publicKey,
                         std::span<uint8_t, kSecretKeyBytes> secretKey) noexcept;

// As signWithRandomness, writing the kSignatureBytes signature into the span.
void signInto(const KeccakParallelForm& keccak, std::span<uint8_t, kSignatureBytes> signature,
              std::span<const uint8_t> message, std::span<const uint8_t, kSecretKeyBytes> secretKey,
              std::span<const uint8_t, kRandomnessBytes> randomness) noexcept;

// As verify.
[[nodiscard]] bool verifyWith(const KeccakParallelForm& keccak, std::span<const uint8_t> signature,
                              std::span<const uint8_t> message, std::span<const uint8_t> publicKey) noexcept;

}  // namespace orvane::sphincs
