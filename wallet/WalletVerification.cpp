// The public side of a hybrid identity: splitting hybrid keys, addresses, and
// verification of ECDSA and SPHINCS+ signatures. ECDSA verification runs on
// libsecp256k1 through one context made on first use and shared by every
// thread (verification only reads it); everything else a call needs is its own.
#include <algorithm>
#include <array>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

#include <openssl/ecdsa.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include "common/CryptoUtils.h"
#include "crypto/hash160.h"
#include "crypto/hex.h"
#include "wallet/OpenSSL3Helpers.h"
#include "wallet/PostQuantumCrypto.h"
#include "wallet/Wallet.h"
#include "wallet/wallet_internal.h"

using orvane::wallet_detail::kCompressedKeyBytes;
using orvane::wallet_detail::kCompressedKeyChars;
using orvane::wallet_detail::kHybridPublicBytes;
using orvane::wallet_detail::kHybridPublicChars;
using orvane::wallet_detail::kMaxDerSignatureBytes;
using orvane::wallet_detail::kUncompressedKeyChars;

namespace {

using OpenSSL3Helpers::EcdsaSigPtr;

constexpr int kScalarBytes = 32;  // r and s each, as the library takes them

// The signature parsed from its DER bytes when they are one DER
// ECDSA-Sig-Value in its only valid encoding (nothing trailing, minimal
// lengths and integers, r and s positive); null otherwise.
EcdsaSigPtr parseStrictDerSignature(const std::vector<uint8_t>& der) {
    const unsigned char* cursor = der.data();
    EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), &ECDSA_SIG_free);
    if (!parsed || cursor != der.data() + der.size()) return EcdsaSigPtr(nullptr, &ECDSA_SIG_free);
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    if (r == nullptr || s == nullptr || BN_is_zero(r) || BN_is_zero(s) || BN_is_negative(r) || BN_is_negative(s)) {
        return EcdsaSigPtr(nullptr, &ECDSA_SIG_free);
    }
    unsigned char* reencoded = nullptr;
    const int length = i2d_ECDSA_SIG(parsed.get(), &reencoded);
    const bool same = length > 0 && static_cast<size_t>(length) == der.size() &&
                      std::equal(der.begin(), der.end(), reencoded);
    OPENSSL_free(reencoded);
    return same ? std::move(parsed) : EcdsaSigPtr(nullptr, &ECDSA_SIG_free);
}

// The secp256k1 group order n and n / 2 (rounded down), big-endian.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr std::array<uint8_t, 32> kHalfGroupOrder = {
    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

// The library's context, made once for the process.
// Verification and parsing only read it, so any number of threads share it.
class VerifyContext {
public:
    VerifyContext() : context_(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {
        if (!context_) throw std::runtime_error("secp256k1 context creation failed");
    }
    [[nodiscard]] const secp256k1_context* get() const noexcept { return context_.get(); }

private:
    struct Destroy {
        void operator()(secp256k1_context* context) const noexcept { secp256k1_context_destroy(context); }
    };
    std::unique_ptr<secp256k1_context, Destroy> context_;
};

// Never destroyed: a thread still verifying while the process's statics are
// torn down at exit must not find the context freed under it.
const secp256k1_context* verifyContext() {
    static const VerifyContext* const context = new VerifyContext();
    return context->get();
}

// The point of a 33-byte compressed (02, 03) or 65-byte uncompressed (04) or
// hybrid (06, 07, the parity of y in the prefix) encoding; false for any other
// length or prefix, a coordinate not below the field prime, or a point off
// the curve.
bool parsePublicKey(const std::vector<uint8_t>& encoded, secp256k1_pubkey& key) {
    if (encoded.size() != 33 && encoded.size() != 65) return false;
    return secp256k1_ec_pubkey_parse(verifyContext(), &key, encoded.data(), encoded.size()) == 1;
}

// r and s of a parsed signature as the library's 64-byte form, or false when
// either is not below n (an integer of more than 32 bytes included).
bool toCompactSignature(const ECDSA_SIG& parsed, secp256k1_ecdsa_signature& signature) {
    std::array<uint8_t, 2 * kScalarBytes> compact{};
    const BIGNUM* r = ECDSA_SIG_get0_r(&parsed);
    const BIGNUM* s = ECDSA_SIG_get0_s(&parsed);
    if (BN_bn2binpad(r, compact.data(), kScalarBytes) != kScalarBytes ||
        BN_bn2binpad(s, compact.data() + kScalarBytes, kScalarBytes) != kScalarBytes) {
        return false;
    }
    return secp256k1_ecdsa_signature_parse_compact(verifyContext(), &signature, compact.data()) == 1;
}

// Steps after the key is parsed: check the signature over SHA-256 of the
// message. Throws fromHex's errors for signature text that is not hex.
bool verifyWithKey(const secp256k1_pubkey& key, const std::string& message, const std::string& signatureHex) {
    const std::vector<uint8_t> der = fromHex(signatureHex);
    if (der.empty() || der.size() > kMaxDerSignatureBytes) return false;
    const EcdsaSigPtr parsed = parseStrictDerSignature(der);
    if (!parsed) return false;
    secp256k1_ecdsa_signature signature;
    if (!toCompactSignature(*parsed, signature)) return false;
    // The library takes only the lower of the two values of s that verify;
    // the upper one verifies here (blocks accept it; only the mempool refuses
    // it, through hasHighS), so it is lowered first.
    secp256k1_ecdsa_signature_normalize(verifyContext(), &signature, &signature);
    std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
    return secp256k1_ecdsa_verify(verifyContext(), &signature, digest.data(), &key) == 1;
}

}  // namespace

bool Wallet::splitHybridPublicKey(const std::string& hybridKey, std::string& ecdsaKey, std::vector<uint8_t>& pqKey) {
    if (hybridKey.size() == kHybridPublicChars) {
        ecdsaKey = hybridKey.substr(0, kCompressedKeyChars);
        pqKey = fromHex(hybridKey.substr(kCompressedKeyChars));
        return true;
    }
    if (hybridKey.size() == kCompressedKeyChars || hybridKey.size() == kUncompressedKeyChars) {
        ecdsaKey = hybridKey;
        pqKey.clear();
        return true;
    }
    return false;
}

std::string Wallet::deriveAddress(const std::string& publicKeyHex) {
    const std::vector<uint8_t> keyBytes = fromHex(publicKeyHex);
    orvane::Hash160 digest{};
    try {
        digest = orvane::hash160(keyBytes);
    } catch (const std::exception&) {
        throw std::runtime_error("Error computing HASH160 for address derivation");
    }
    return orvane::hex::encodeLower(digest);
}

bool Wallet::hasHighS(const std::string& signatureHex) noexcept {
    try {
        const std::vector<uint8_t> der = fromHex(signatureHex);
        if (der.empty() || der.size() > kMaxDerSignatureBytes) return false;
        const EcdsaSigPtr parsed = parseStrictDerSignature(der);
        if (!parsed) return false;
        const BIGNUM* s = ECDSA_SIG_get0_s(parsed.get());
        std::array<uint8_t, 32> bytes{};
        if (s == nullptr || BN_num_bytes(s) > 32 || BN_bn2binpad(s, bytes.data(), 32) != 32) return false;
        return bytes > kHalfGroupOrder && bytes < kGroupOrder;
    } catch (...) {
        return false;  // text that is not hex is no signature at all
    }
}

bool Wallet::verifySignature(const std::string& message, const std::string& signatureHex,
                             const std::string& publicKeyHex) noexcept {
    return verifySignature(message, signatureHex, publicKeyHex, std::cerr);
}

bool Wallet::verifySignature(const std::string& message, const std::string& signatureHex,
                             const std::string& publicKeyHex, std::ostream& report) noexcept {
    try {
        const std::string keyHex =
            publicKeyHex.size() == kHybridPublicChars ? publicKeyHex.substr(0, kCompressedKeyChars) : publicKeyHex;
        const std::vector<uint8_t> keyBytes = fromHex(keyHex);
        if (keyBytes.empty()) {
            report << "[ERROR VERIFY] Empty public key bytes!" << std::endl;
            return false;
        }
        secp256k1_pubkey key;
        if (!parsePublicKey(keyBytes, key)) {
            // The line keeps the text it has always had, which logs are read for.
            report << "[ERROR] Failed to create EVP_PKEY from public key for verification" << std::endl;
            return false;
        }
        try {
            return verifyWithKey(key, message, signatureHex);
        } catch (const std::exception& error) {
            report << "[ERROR] Exception during signature verification: " << error.what() << std::endl;
            return false;
        }
    } catch (const std::exception& error) {
        report << "[ERROR] Exception during signature verification setup: " << error.what() << std::endl;
        return false;
    } catch (...) {
        return false;
    }
}

bool Wallet::verifySignaturePQ(const std::string& message, std::span<const uint8_t> signature,
                               std::span<const uint8_t> publicKey) noexcept {
    return verifySignaturePQ(message, signature, publicKey, std::cerr);
}

bool Wallet::verifySignaturePQ(const std::string& message, std::span<const uint8_t> signature,
                               std::span<const uint8_t> publicKey, std::ostream& report) noexcept {
    if (signature.empty() || publicKey.empty()) {
        report << "[PQ VERIFY] Empty signature or public key!" << std::endl;
        return false;
    }
    const std::span<const uint8_t> pqKey =
        publicKey.size() == kHybridPublicBytes ? publicKey.subspan(kCompressedKeyBytes) : publicKey;
    return OrvanePQ::PostQuantumCrypto::verifyString(message, signature, pqKey, report);
}
