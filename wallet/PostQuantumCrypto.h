// The wallet's face of SPHINCS+-SHAKE-256f-simple: seeded key pairs, signing
// and verification over byte vectors and texts, with one standard-error line
// per refusal. A class of static functions only: no instances, no state, no
// lock; every call is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secure_memory.h"
#include "crypto/sphincs.h"

namespace OrvanePQ {

class PostQuantumCrypto {
public:
    static constexpr size_t kPublicKeyBytes = orvane::sphincs::kPublicKeyBytes;  // 64
    static constexpr size_t kSecretKeyBytes = orvane::sphincs::kSecretKeyBytes;  // 128
    static constexpr size_t kSignatureBytes = orvane::sphincs::kSignatureBytes;  // 49856
    static constexpr size_t kSeedBytes = orvane::sphincs::kSeedBytes;            // 96

    PostQuantumCrypto() = delete;

    // True iff the signature is valid for the message under the 64-byte key;
    // a key or signature of another length is refused with a line. Never throws.
    [[nodiscard]] static bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature,
                                     std::span<const uint8_t> publicKey) noexcept;
    // The same, writing its line to `report` instead of standard error.
    [[nodiscard]] static bool verify(std::span<const uint8_t> message, std::span<const uint8_t> signature,
                                     std::span<const uint8_t> publicKey, std::ostream& report) noexcept;

    // verify over the bytes of the text.
    [[nodiscard]] static bool verifyString(std::string_view message, std::span<const uint8_t> signature,
                                           std::span<const uint8_t> publicKey) noexcept;
    [[nodiscard]] static bool verifyString(std::string_view message, std::span<const uint8_t> signature,
                                           std::span<const uint8_t> publicKey, std::ostream& report) noexcept;

    // Two lower-case hex digits per byte.
    [[nodiscard]] static std::string publicKeyToHex(std::span<const uint8_t> bytes);

    // The deterministic key pair of a 96-byte seed (SK.seed | SK.prf | PK.seed).
    // False, with a line and both outputs untouched, for another seed length.
    [[nodiscard]] static bool generateKeyPairFromSeed(std::span<const uint8_t> seed, std::vector<uint8_t>& publicKey,
                                                      orvane::SecureBytes& secretKey);

    // A randomised signature of the message into `signature`. False with a line
    // when the key is not 128 bytes (output untouched) or signing fails (output
    // emptied).
    [[nodiscard]] static bool sign(std::span<const uint8_t> message, std::span<const uint8_t> secretKey,
                                   std::vector<uint8_t>& signature);

    // sign over the bytes of the text.
    [[nodiscard]] static bool signString(std::string_view message, std::span<const uint8_t> secretKey,
                                         std::vector<uint8_t>& signature);
};

}  // namespace OrvanePQ
