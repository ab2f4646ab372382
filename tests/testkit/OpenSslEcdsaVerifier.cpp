/*
 * Checks an ECDSA signature by cutting the compressed key out of the hex when a longer key is
 * given, importing it, hashing the message and testing the signature's encoding before OpenSSL
 * judges it. A rejection returns false, and only some rejections write a line to the report. The
 * OpenSSL objects belong to smart pointers local to one call, but OpenSSL's error queue is shared
 * by all calls on a thread, which is why it is cleared at two points.
 */
#include "testkit/OpenSslEcdsaVerifier.h"

#include <algorithm>
#include <array>
#include <exception>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <openssl/ecdsa.h>
#include <openssl/err.h>

#include "common/CryptoUtils.h"
#include "wallet/OpenSSL3Helpers.h"

namespace orvane::testkit {
namespace {

using OpenSSL3Helpers::EcdsaSigPtr;
using OpenSSL3Helpers::MdCtxPtr;

constexpr size_t kHybridPublicChars = 194;
constexpr size_t kCompressedKeyChars = 66;
// Two 32-byte integers, each with a leading zero byte, give 2 + 2 * (2 + 33) = 72.
constexpr size_t kMaxDerSignatureBytes = 72;

// True iff the bytes are one DER ECDSA-Sig-Value in its only valid encoding:
// nothing trailing, minimal lengths and integers, r and s positive.
bool isStrictDerSignature(const std::vector<uint8_t>& der) {
    // d2i_ECDSA_SIG moves this pointer past what it parsed, so a cursor short of the end reveals
    // trailing bytes.
    const unsigned char* cursor = der.data();
    const EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), &ECDSA_SIG_free);
    if (!parsed || cursor != der.data() + der.size()) return false;
    // r and s stay owned by the parsed signature and must not be freed here.
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    if (r == nullptr || s == nullptr || BN_is_zero(r) || BN_is_zero(s) || BN_is_negative(r) || BN_is_negative(s)) {
        return false;
    }
    // Given a null pointer, i2d_ECDSA_SIG allocates the buffer, which is released below on either
    // verdict. An integer padded with a needless zero byte comes back shorter, so the sizes
    // differ. The size test must come before std::equal, which reads der.size() bytes from the new
    // buffer.
    unsigned char* reencoded = nullptr;
    const int length = i2d_ECDSA_SIG(parsed.get(), &reencoded);
    const bool same = length > 0 && static_cast<size_t>(length) == der.size() &&
                      std::equal(der.begin(), der.end(), reencoded);
    OPENSSL_free(reencoded);
    return same;
}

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
    // Wrong sizes and loose encodings are refused without a report line.
    if (signature.empty() || signature.size() > kMaxDerSignatureBytes) return false;
    if (!isStrictDerSignature(signature)) return false;

    ERR_clear_error();  // so that a failure below reports its own error, not an older one
    const int result = EVP_DigestVerifyFinal(context, signature.data(), signature.size());
    if (result == 1) return true;
    // Zero is an ordinary mismatch and stays silent; a negative result is an error and is reported
    // if the queue holds a code.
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

bool verifyEcdsaWithOpenSsl(const std::string& message, const std::string& signatureHex,
                            const std::string& publicKeyHex, std::ostream& report) noexcept {
    try {
        const std::string keyHex =
            publicKeyHex.size() == kHybridPublicChars ? publicKeyHex.substr(0, kCompressedKeyChars) : publicKeyHex;
        const std::vector<uint8_t> keyBytes = fromHex(keyHex);
        if (keyBytes.empty()) {
            report << "[ERROR VERIFY] Empty public key bytes!" << std::endl;
            return false;
        }
        // 33 bytes is a compressed point and 65 an uncompressed one. Any other length yields a
        // null key, which takes the same path as a failed import.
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
        // The inner handler gives failures after key setup their own report line, distinct from
        // the setup line below.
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
        // The function is noexcept, so an exception of another type would end the program if it
        // got past here.
        return false;
    }
}

}  // namespace orvane::testkit
