// The hash functions of SPHINCS+-SHAKE-256f-simple: the tweakable hash
// T(PK.seed, ADRS, M) = SHAKE256(PK.seed || ADRS || M) (F, H and T_l alike),
// the secret-element PRF, and the message hashes. The x4 forms run four
// independent hashes through one four-way Keccak. A HashContext belongs to
// one signing, verification or key generation and wipes its secret seed.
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
                const KeccakX4Form& keccak) noexcept;
    ~HashContext();
    HashContext(const HashContext&) = delete;
    HashContext& operator=(const HashContext&) = delete;

    [[nodiscard]] const HashValue& publicSeed() const noexcept { return publicSeed_; }
    [[nodiscard]] const HashValue& secretSeed() const noexcept { return secretSeed_; }
    [[nodiscard]] const KeccakX4Form& keccak() const noexcept { return keccak_; }

private:
    HashValue publicSeed_;
    HashValue secretSeed_{};
    const KeccakX4Form& keccak_;
};

// T(PK.seed, ADRS, input) for an input whose length is a multiple of 8 bytes.
void thash(const HashContext& context, const Address& address, std::span<const uint8_t> input,
           uint8_t* output) noexcept;

// PRF(PK.seed, SK.seed, ADRS): the secret element at the address.
void prf(const HashContext& context, const Address& address, uint8_t* output) noexcept;

// Four one-block tweakable hashes (F, H, PRF) whose inputs are kept laid out
// as the sponge reads them, PK.seed | ADRS | message, so that a chain step
// only rewrites its hash address and hashes its output in place. Wiped on
// destruction: the messages are often secret.
class TweakedInputsX4 {
public:
    explicit TweakedInputsX4(const HashContext& context) noexcept;
    ~TweakedInputsX4();
    TweakedInputsX4(const TweakedInputsX4&) = delete;
    TweakedInputsX4& operator=(const TweakedInputsX4&) = delete;

    // The lane's address, changed in place between hashes.
    [[nodiscard]] Address& address(unsigned lane) noexcept { return lanes_[lane].address; }
    [[nodiscard]] uint8_t* message(unsigned lane) noexcept { return lanes_[lane].message; }

    // Hashes the four inputs with messages of messageBytes (kN or 2 * kN).
    // An output may be the lane's own message.
    void hash(size_t messageBytes, const std::array<uint8_t*, 4>& outputs) noexcept {
        const uint8_t* const inputs[4] = {bytesOf(0), bytesOf(1), bytesOf(2), bytesOf(3)};
        context_.keccak().shake256OneBlock(inputs, static_cast<unsigned>((2 * kN + messageBytes) / 8), outputs.data());
    }

    // Hashes each message in place.
    void hashInPlace(size_t messageBytes) noexcept {
        hash(messageBytes, {message(0), message(1), message(2), message(3)});
    }

    // The secret elements at the four addresses, into the messages.
    void prfInPlace() noexcept;

private:
    struct alignas(32) Lane {
        HashValue seed;
        Address address;
        uint8_t message[2 * kN];
    };
    static_assert(sizeof(Lane) == 4 * kN, "a lane is read as PK.seed | ADRS | message without gaps");

    [[nodiscard]] const uint8_t* bytesOf(unsigned lane) const noexcept {
        return reinterpret_cast<const uint8_t*>(&lanes_[lane]);
    }

    const HashContext& context_;
    Lane lanes_[4];
};

// Four tweakable hashes of any one length (a multiple of 8 bytes), such as
// the T_l that compress WOTS+ keys. Outputs may alias inputs.
void thashX4(const HashContext& context, const std::array<Address, 4>& addresses,
             const std::array<const uint8_t*, 4>& inputs, size_t inputBytes,
             const std::array<uint8_t*, 4>& outputs) noexcept;

// R = SHAKE256(SK.prf || optrand || message).
void prfMessage(std::span<const uint8_t, kN> secretPrf, std::span<const uint8_t, kN> randomness,
                std::span<const uint8_t> message, uint8_t* output) noexcept;

// SHAKE256(R || PK.seed || PK.root || message), the 49 bytes that pick the
// FORS indices, the tree and the leaf.
void hashMessage(const uint8_t* randomizer, std::span<const uint8_t, kPublicKeyBytes> publicKey,
                 std::span<const uint8_t> message, std::span<uint8_t, kDigestBytes> digest) noexcept;

}  // namespace orvane::sphincs
