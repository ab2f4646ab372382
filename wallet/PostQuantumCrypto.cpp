/*
 * Puts length checks and error lines in front of the SPHINCS+ functions. Text variants view their
 * characters as bytes and join the byte variants, and verification ends in the one overload that
 * takes a report stream. Lengths are checked before the spans are narrowed to fixed sizes, because
 * narrowing does no check of its own that callers could rely on. Nothing is kept between calls.
 */
#include "wallet/PostQuantumCrypto.h"

#include <exception>
#include <iostream>

#include "crypto/hex.h"

namespace OrvanePQ {
namespace {

// Borrows the characters without copying, so the span is valid only as long as the text behind it.
// Zero bytes inside the text count, and no terminator is added.
std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool PostQuantumCrypto::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature,
                               std::span<const uint8_t> publicKey) noexcept {
    return verify(message, signature, publicKey, std::cerr);
}

// Being noexcept, it would end the program if `report` had stream exceptions enabled and a write
// failed.
bool PostQuantumCrypto::verify(std::span<const uint8_t> message, std::span<const uint8_t> signature,
                               std::span<const uint8_t> publicKey, std::ostream& report) noexcept {
    if (publicKey.size() != kPublicKeyBytes || signature.size() != kSignatureBytes) {
        report << "[PQ] Invalid public key or signature length" << std::endl;
        return false;
    }
    // The signature comes before the message here, the reverse of this class's own order.
    if (!orvane::sphincs::verify(signature, message, publicKey)) {
        report << "[PQ] Signature verification FAILED" << std::endl;
        return false;
    }
    return true;
}

bool PostQuantumCrypto::verifyString(std::string_view message, std::span<const uint8_t> signature,
                                     std::span<const uint8_t> publicKey) noexcept {
    return verify(bytesOf(message), signature, publicKey, std::cerr);
}

bool PostQuantumCrypto::verifyString(std::string_view message, std::span<const uint8_t> signature,
                                     std::span<const uint8_t> publicKey, std::ostream& report) noexcept {
    return verify(bytesOf(message), signature, publicKey, report);
}

std::string PostQuantumCrypto::publicKeyToHex(std::span<const uint8_t> bytes) {
    return orvane::hex::encodeLower(bytes);
}

bool PostQuantumCrypto::generateKeyPairFromSeed(std::span<const uint8_t> seed, std::vector<uint8_t>& publicKey,
                                                orvane::SecureBytes& secretKey) {
    // Must come first: first<kSeedBytes>() below is undefined on a shorter span, and returning
    // here leaves both outputs as they were.
    if (seed.size() != kSeedBytes) {
        std::cerr << "[PQ] Seed must be exactly 96 bytes for SPHINCS+-SHAKE-256f" << std::endl;
        return false;
    }
    // The fixed-size spans below need vectors of exactly 64 and 128 bytes, so both are resized
    // before the views are made.
    publicKey.resize(kPublicKeyBytes);
    secretKey.resize(kSecretKeyBytes);
    orvane::sphincs::keyPairFromSeed(seed.first<kSeedBytes>(), std::span<uint8_t, kPublicKeyBytes>(publicKey),
                                     std::span<uint8_t, kSecretKeyBytes>(secretKey));
    return true;
}

bool PostQuantumCrypto::sign(std::span<const uint8_t> message, std::span<const uint8_t> secretKey,
                             std::vector<uint8_t>& signature) {
    if (secretKey.size() != kSecretKeyBytes) {
        std::cerr << "[PQ] Invalid private key length" << std::endl;
        return false;
    }
    try {
        // The result is assigned only after signing returns. If signing throws, the handler
        // empties `signature`, so bytes from an earlier call can't pass for a new result.
        signature = orvane::sphincs::sign(message, secretKey.first<kSecretKeyBytes>());
        return true;
    } catch (const std::exception&) {
        std::cerr << "[PQ] Signing failed" << std::endl;
        signature.clear();
        return false;
    }
}

bool PostQuantumCrypto::signString(std::string_view message, std::span<const uint8_t> secretKey,
                                   std::vector<uint8_t>& signature) {
    // Uses the same byte view as verifyString, so a text signed here is checked over identical
    // bytes there.
    return sign(bytesOf(message), secretKey, signature);
}

}  // namespace OrvanePQ
