// The public side of a hybrid identity: splitting hybrid keys, addresses, and
// verification of ECDSA and SPHINCS+ signatures. Stateless; every call builds
// and frees its own OpenSSL objects, so any thread may call at any time.
#include <array>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <openssl/ecdsa.h>
#include <openssl/err.h>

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
using OpenSSL3Helpers::MdCtxPtr;

// True iff the bytes are one DER ECDSA-Sig-Value in its only valid encoding:
// nothing trailing, minimal lengths and integers, r and s positive.
bool isStrictDerSignature(const std::vector<uint8_t>& der) {
    const unsigned char* cursor = der.data();
    const EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), &ECDSA_SIG_free);
    if (!parsed || cursor != der.data() + der.size()) return false;
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    if (r == nullptr || s == nullptr || BN_is_zero(r) || BN_is_zero(s) || BN_is_negative(r) || BN_is_negative(s)) {
        return false;
    }
    unsigned char* reencoded = nullptr;
    const int length = i2d_ECDSA_SIG(parsed.get(), &reencoded);
    const bool same = length > 0 && static_cast<size_t>(length) == der.size() &&
                      std::equal(der.begin(), der.end(), reencoded);
    OPENSSL_free(reencoded);
    return same;
}

// The secp256k1 group order n and n / 2 (rounded down), big-endian.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr std::array<uint8_t, 32> kHalfGroupOrder = {
    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

// Steps after the key is built: digest the message, then check the signature.
bool verifyWithKey(EVP_MD_CTX* context, EVP_PKEY* key, const std::string& message, const std::string& signatureHex,
                   std::ostream& report) {
    if (EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) != 1) {
        throw std::runtime_error("EVP_DigestVerifyInit failed");
    }
    if (EVP_DigestVerifyUpdate(context, message.data(), message.size()) != 1) {
        throw std::runtime_error("EVP_DigestVerifyUpdate failed");
    }
    const std::vector<uint8_t> signature = fromHex(signatureHex);
    if (signature.empty() || signature.size() > kMaxDerSignatureBytes) return false;
    if (!isStrictDerSignature(signature)) return false;

    ERR_clear_error();  // so that a failure below reports its own error, not an older one
    const int result = EVP_DigestVerifyFinal(context, signature.data(), signature.size());
    if (result == 1) return true;
    if (result < 0) {
        if (const unsigned long code = ERR_get_error(); code != 0) {
            std::array<char, 256> text{};
            ERR_error_string_n(code, text.data(), text.size());
            report << "[ERROR] Signature verification OpenSSL error: " << text.data() << std::endl;
        }
    }
    return false;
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
        if (der.empty() || der.size() > kMaxDerSignatureBytes || !isStrictDerSignature(der)) return false;
        const unsigned char* cursor = der.data();
        const EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), &ECDSA_SIG_free);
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
        const OpenSSL3Helpers::EvpPkeyPtr key =
            (keyBytes.size() == 33 || keyBytes.size() == 65) ? OpenSSL3Helpers::createKeyFromPublicBytes(keyBytes)
                                                             : OpenSSL3Helpers::EvpPkeyPtr(nullptr, &EVP_PKEY_free);
        if (!key) {
            ERR_clear_error();
            report << "[ERROR] Failed to create EVP_PKEY from public key for verification" << std::endl;
            return false;
        }
        const MdCtxPtr context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        if (!context) return false;
        try {
            return verifyWithKey(context.get(), key.get(), message, signatureHex, report);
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
