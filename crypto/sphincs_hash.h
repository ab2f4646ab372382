// The hash functions of SPHINCS+-SHAKE-256f-simple: the tweakable hash
// T(PK.seed, ADRS, M) = SHAKE256(PK.seed || ADRS || M) (F, H and T_l alike),
// the secret-element PRF, and the message hashes. The x4 forms run four
// independent hashes through one four-way permutation. A HashContext belongs
// to one signing, verification or key generation and wipes its secret seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/keccak_x4.h"
#include "crypto/sphincs_address.h"
#include "crypto/sphincs_params.h"

namespace orvane::sphincs {

using HashValue = std::array<uint8_t, kN>;

class HashContext {
public:
    // The secret seed may be empty (verification has none).
    HashContext(std::span<const uint8_t, kN> publicSeed, std::span<const uint8_t> secretSeed,
                KeccakX4Permutation permute4) noexcept;
    ~HashContext();
    HashContext(const HashContext&) = delete;
    HashContext& operator=(const HashContext&) = delete;

    [[nodiscard]] const HashValue& publicSeed() const noexcept { return publicSeed_; }
    [[nodiscard]] const HashValue& secretSeed() const noexcept { return secretSeed_; }
    [[nodiscard]] KeccakX4Permutation permute4() const noexcept { return permute4_; }

private:
    HashValue publicSeed_;
    HashValue secretSeed_{};
    KeccakX4Permutation permute4_;
};

// T(PK.seed, ADRS, input) for an input whose length is a multiple of 8 bytes.
void thash(const HashContext& context, const Address& address, std::span<const uint8_t> input,
           uint8_t* output) noexcept;

// PRF(PK.seed, SK.seed, ADRS): the secret element at the address.
void prf(const HashContext& context, const Address& address, uint8_t* output) noexcept;

// Four tweakable hashes whose inputs share one length (a multiple of 8 bytes).
// Outputs may alias inputs.
void thashX4(const HashContext& context, const std::array<Address, 4>& addresses,
             const std::array<const uint8_t*, 4>& inputs, size_t inputBytes,
             const std::array<uint8_t*, 4>& outputs) noexcept;

// Four secret elements.
void prfX4(const HashContext& context, const std::array<Address, 4>& addresses,
           const std::array<uint8_t*, 4>& outputs) noexcept;

// R = SHAKE256(SK.prf || optrand || message).
void prfMessage(std::span<const uint8_t, kN> secretPrf, std::span<const uint8_t, kN> randomness,
                std::span<const uint8_t> message, uint8_t* output) noexcept;

// SHAKE256(R || PK.seed || PK.root || message), the 49 bytes that pick the
// FORS indices, the tree and the leaf.
void hashMessage(const uint8_t* randomizer, std::span<const uint8_t, kPublicKeyBytes> publicKey,
                 std::span<const uint8_t> message, std::span<uint8_t, kDigestBytes> digest) noexcept;

}  // namespace orvane::sphincs
