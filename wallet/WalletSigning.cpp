// Signing with a hybrid wallet: canonical low-S DER ECDSA over SHA-256 of the
// data's bytes, and SPHINCS+ over the same bytes. Both are const and keep
// their working copies of secrets local and wiped.
#include <algorithm>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <boost/format.hpp>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "crypto/hex.h"
#include "wallet/OpenSSL3Helpers.h"
#include "wallet/PostQuantumCrypto.h"
#include "wallet/Wallet.h"
#include "wallet/wallet_internal.h"

using orvane::secureWipe;
using orvane::wallet_detail::kCompressedKeyChars;
using orvane::wallet_detail::kEcdsaSecretBytes;
using orvane::wallet_detail::kEcdsaSecretChars;
using orvane::wallet_detail::kHybridPrivateChars;
using orvane::wallet_detail::kHybridPublicChars;
using orvane::wallet_detail::kMaxDerSignatureBytes;
using orvane::wallet_detail::printProgress;
using orvane::wallet_detail::StringCleanser;
using orvane::wallet_detail::throwWalletError;

namespace {

using OpenSSL3Helpers::BnPtr;
using OpenSSL3Helpers::EcdsaSigPtr;
using OpenSSL3Helpers::GroupPtr;
using OpenSSL3Helpers::MdCtxPtr;

// Turns the wallet's stored keys into signatures. signTransaction checks both hybrid texts, builds
// an OpenSSL key from the first 64 private characters, confirms that it matches the public text,
// then runs the data through signDigest and canonicalLowS and returns hex; signMessage takes the
// same path. signMessagePQ stands apart and signs with the pqSecretKey bytes. The two sides also
// report failure differently: the ECDSA side throws, while failed checks on the SPHINCS+ side give
// an error line and an empty vector.
bool isHexOfLength(const std::string& text, size_t length) {
    return text.size() == length && WalletBoostUtils::isValidHexString(text, length);
}

// SHA-256 runs inside the EVP calls, so the data goes in raw and must not be hashed beforehand.
// The DER result may still carry a high s, which canonicalLowS lowers.
std::vector<uint8_t> signDigest(EVP_PKEY* key, const std::string& data) {
    const MdCtxPtr context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context) throw std::runtime_error("Failed to create EVP_MD_CTX");
    if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
        throw std::runtime_error("EVP_DigestSignInit failed");
    }
    if (EVP_DigestSignUpdate(context.get(), data.data(), data.size()) != 1) {
        throw std::runtime_error("EVP_DigestSignUpdate failed");
    }
    // The first Final call, with no buffer, gives only an upper bound; the second writes the
    // signature and sets its true length. A DER signature is often a byte or two shorter than the
    // bound, and without the resize the zeros left at the end would make canonicalLowS refuse it.
    size_t length = 0;
    if (EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
        throw std::runtime_error("EVP_DigestSignFinal (get length) failed");
    }
    std::vector<uint8_t> signature(length, 0);
    if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1) {
        throw std::runtime_error("EVP_DigestSignFinal (sign) failed");
    }
    signature.resize(length);
    return signature;
}

// The same signature with s moved into the lower half of the group order,
// re-encoded as DER.
std::vector<uint8_t> canonicalLowS(const std::vector<uint8_t>& der) {
    const auto fail = [] { return std::runtime_error("Failed to canonicalize ECDSA signature"); };
    // The limit of 72 is a 2-byte sequence header plus two integers of 2 + 33 bytes, where the
    // 33rd byte is the zero that keeps a value with its top bit set positive.
    if (der.empty() || der.size() > kMaxDerSignatureBytes) throw fail();
    const unsigned char* cursor = der.data();
    const EcdsaSigPtr signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), &ECDSA_SIG_free);
    // d2i moves cursor past what it parsed, so any other end position means trailing bytes.
    if (!signature || cursor != der.data() + der.size()) throw fail();

    const GroupPtr group(EC_GROUP_new_by_curve_name(NID_secp256k1), &EC_GROUP_free);
    const BnPtr order(BN_new(), &BN_clear_free);
    const BnPtr half(BN_new(), &BN_clear_free);
    if (!group || !order || !half || EC_GROUP_get_order(group.get(), order.get(), nullptr) != 1 ||
        BN_rshift1(half.get(), order.get()) != 1) {
        throw fail();
    }
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s are borrowed from the signature and stay valid only until ECDSA_SIG_set0 replaces
    // them.
    ECDSA_SIG_get0(signature.get(), &r, &s);
    // Accepts 1 to n - 1, which also guarantees that n - s is again in that range.
    const auto inRange = [&](const BIGNUM* v) {
        return v != nullptr && !BN_is_zero(v) && !BN_is_negative(v) && BN_cmp(v, order.get()) < 0;
    };
    if (!inRange(r) || !inRange(s)) throw fail();
    // If s verifies, so does n - s, and one of the two is always in the lower half. With a toy
    // order of 13 the half is 6: s = 9 becomes 4, while s = 6 stays.
    if (BN_cmp(s, half.get()) > 0) {
        // set0 frees the old r and s and takes over both new numbers, so r has to be duplicated
        // even though its value does not change.
        BnPtr newR(BN_dup(r), &BN_clear_free);
        BnPtr newS(BN_new(), &BN_clear_free);
        // The subtraction reads the old s and so has to come before set0. If a step fails, the
        // smart pointers still own the new numbers and free them.
        if (!newR || !newS || BN_sub(newS.get(), order.get(), s) != 1 ||
            ECDSA_SIG_set0(signature.get(), newR.get(), newS.get()) != 1) {
            throw fail();
        }
        (void)newR.release();  // owned by the signature now
        (void)newS.release();
    }
    const int length = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (length < 1 || static_cast<size_t>(length) > kMaxDerSignatureBytes) throw fail();
    std::vector<uint8_t> canonical(static_cast<size_t>(length));
    // i2d advances the pointer it is given, so it gets this copy and not the vector's own.
    unsigned char* out = canonical.data();
    if (i2d_ECDSA_SIG(signature.get(), &out) != length) throw fail();
    return canonical;
}

}  // namespace

// Returns the DER signature as hex and throws on every failed check, so there is no empty result
// to test for.
std::string Wallet::signTransaction(const std::string& data) const {
    printProgress("TRANSACTION_SIGNING",
                  (boost::format("Starting signature generation for %1% bytes of data") % data.size()).str());
    // Both full hybrid texts are required, 320 and 194 characters, although only the first 64 and
    // 66 of them take part in the ECDSA signature.
    if (!isHexOfLength(privateKey, kHybridPrivateChars) || !isHexOfLength(publicKey, kHybridPublicChars)) {
        throwWalletError("HYBRID_KEY_VALIDATION", "Signing requires one canonical ECDSA + SPHINCS+ wallet identity");
    }
    std::string secretHex = privateKey.substr(0, kEcdsaSecretChars);
    StringCleanser cleanser(secretHex);
    if (!isHexOfLength(secretHex, kEcdsaSecretChars)) {
        throwWalletError("PRIVATE_KEY_VALIDATION", "Invalid private key format for signing");
    }
    const orvane::SecureBytes secret = orvane::wallet_detail::secretFromHex(secretHex);
    // The hex copy is wiped as soon as the bytes exist, so it is not held through signing; the
    // cleanser covers the throws before this point.
    secureWipe(secretHex);
    printProgress("KEY_CONVERSION", (boost::format("Converted private key: %1% bytes (expected: %2%)") % secret.size() %
                                     kEcdsaSecretBytes)
                                        .str());
    if (secret.size() != kEcdsaSecretBytes) {
        throwWalletError("PRIVATE_KEY_LENGTH",
                         (boost::format("Invalid private key length: %1% (expected: %2%)") % secret.size() %
                          kEcdsaSecretBytes)
                             .str());
    }
    const OpenSSL3Helpers::EvpPkeyPtr key = OpenSSL3Helpers::createKeyFromPrivateBytes(secret.data(), secret.size());
    if (!key) throw std::runtime_error("Failed to create EVP_PKEY from private key for signing");

    // Refuse to sign with a secret that is not the one the public key names.
    std::vector<uint8_t> compressed;
    // The comparison is by characters against lower-case hex and covers just the 66 of the
    // compressed point; the SPHINCS+ part is not compared here.
    if (!OpenSSL3Helpers::getPublicKeyBytesCompressed(key.get(), compressed) ||
        publicKey.compare(0, kCompressedKeyChars, orvane::hex::encodeLower(compressed)) != 0) {
        throw std::runtime_error("Wallet private/public key mismatch; refusing to sign");
    }
    return orvane::hex::encodeLower(canonicalLowS(signDigest(key.get(), data)));
}

// The message bytes go through unchanged, so the same key checks and exceptions apply.
std::string Wallet::signMessage(const std::string& message) const { return signTransaction(message); }

// An empty vector means failure, with the reason on standard error, so callers must test for it
// before using the result.
std::vector<uint8_t> Wallet::signMessagePQ(const std::string& message) const {
    if ((pqPublicKey.empty() || pqSecretKey.empty()) &&
        !(publicKey.size() == kHybridPublicChars && privateKey.size() == kHybridPrivateChars)) {
        std::cerr << "[PQ WALLET] ERROR: No PQ keys available for signing!" << std::endl;
        return {};
    }
    // Hybrid texts alone satisfy the test above even when pqSecretKey is empty; this length check
    // then stops the call, since the signer is given the bytes and not the text.
    if (pqSecretKey.size() != OrvanePQ::PostQuantumCrypto::kSecretKeyBytes) {
        std::cerr << "[PQ WALLET] ERROR: Could not retrieve PQ private key for signing!" << std::endl;
        return {};
    }
    std::vector<uint8_t> signature;
    if (!OrvanePQ::PostQuantumCrypto::signString(message, pqSecretKey, signature)) {
        std::cerr << "[PQ WALLET] ERROR: PQ signing failed!" << std::endl;
        return {};
    }
    return signature;
}
