// The hash functions of SPHINCS+-SHAKE-256f-simple: the tweakable hash
// T(PK.seed, ADRS, M) = SHAKE256(PK.seed || ADRS || M) (F, H and T_l alike),
// the secret-element PRF, and the message hashes. The batch forms run as many
// independent hashes at once as the context's Keccak form is wide (4 or 8).
// A HashContext belongs to one signing, verification or key generation and
// wipes its secret seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/keccak_parallel.h"
#include "crypto/sphincs_address.h"
#include "crypto/sphincs_params.h"

namespace orvane::sphincs {

using HashValue = std::array<uint8_t, kN>;

inline constexpr unsigned kMaxWidth = kMaxKeccakWidth;

// One pointer per instance of a batch; only the first width() are used.
template <typename T>
using PerLane = std::array<T, kMaxWidth>;

class HashContext {
public:
    // The secret seed may be empty (verification has none).
    HashContext(std::span<const uint8_t, kN> publicSeed, std::span<const uint8_t> secretSeed,
                const KeccakParallelForm& keccak) noexcept;
    ~HashContext();
    HashContext(const HashContext&) = delete;
    HashContext& operator=(const HashContext&) = delete;

    [[nodiscard]] const HashValue& publicSeed() const noexcept { return publicSeed_; }
    [[nodiscard]] const HashValue& secretSeed() const noexcept { return secretSeed_; }
    [[nodiscard]] const KeccakParallelForm& keccak() const noexcept { return keccak_; }
    // How many hashes a batch runs at once.
    [[nodiscard]] unsigned width() const noexcept { return keccak_.width; }

private:
    HashValue publicSeed_;
    HashValue secretSeed_{};
    const KeccakParallelForm& keccak_;
};

// T(PK.seed, ADRS, input) for an input whose length is a multiple of 8 bytes.
void thash(const HashContext& context, const Address& address, std::span<const uint8_t> input,
           uint8_t* output) noexcept;

// A batch of one-block tweakable hashes (F, H, PRF) whose inputs are kept
// laid out as the sponge reads them, PK.seed | ADRS | message, so that a
// chain step only rewrites its hash address and hashes its output in place.
// Wiped on destruction: the messages are often secret.
class TweakedInputs {
public:
    explicit TweakedInputs(const HashContext& context) noexcept;
    ~TweakedInputs();
    TweakedInputs(const TweakedInputs&) = delete;
    TweakedInputs& operator=(const TweakedInputs&) = delete;

    [[nodiscard]] unsigned width() const noexcept { return width_; }
    // The lane's address, changed in place between hashes.
    [[nodiscard]] Address& address(unsigned lane) noexcept { return lanes_[lane].address; }
    [[nodiscard]] uint8_t* message(unsigned lane) noexcept { return lanes_[lane].message; }

    // Hashes every lane with messages of messageBytes (kN or 2 * kN). An
    // output may be the lane's own message; a null output leaves the lane out.
    void hash(size_t messageBytes, const PerLane<uint8_t*>& outputs) noexcept {
        context_.keccak().shake256OneBlock(inputs_.data(), static_cast<unsigned>((2 * kN + messageBytes) / 8),
                                           outputs.data());
    }

    // Hashes each message in place.
    void hashInPlace(size_t messageBytes) noexcept { hash(messageBytes, messages_); }

    // The secret elements at the lanes' addresses, into the messages.
    void prfInPlace() noexcept;

private:
    struct alignas(32) Lane {
        HashValue seed;
        Address address;
        uint8_t message[2 * kN];
    };
    static_assert(sizeof(Lane) == 4 * kN, "a lane is read as PK.seed | ADRS | message without gaps");

    const HashContext& context_;
    const unsigned width_;
    Lane lanes_[kMaxWidth];
    PerLane<const uint8_t*> inputs_;
    PerLane<uint8_t*> messages_;
};

// A batch of tweakable hashes of any one length (a multiple of 8 bytes), such
// as the T_l that compress WOTS+ keys. Outputs may alias inputs.
void thashBatch(const HashContext& context, const PerLane<Address>& addresses, const PerLane<const uint8_t*>& inputs,
                size_t inputBytes, const PerLane<uint8_t*>& outputs) noexcept;

// R = SHAKE256(SK.prf || optrand || message).
void prfMessage(std::span<const uint8_t, kN> secretPrf, std::span<const uint8_t, kN> randomness,
                std::span<const uint8_t> message, uint8_t* output) noexcept;

// SHAKE256(R || PK.seed || PK.root || message), the 49 bytes that pick the
// FORS indices, the tree and the leaf.
void hashMessage(const uint8_t* randomizer, std::span<const uint8_t, kPublicKeyBytes> publicKey,
                 std::span<const uint8_t> message, std::span<uint8_t, kDigestBytes> digest) noexcept;

}  // namespace orvane::sphincs
