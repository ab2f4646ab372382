// The wallet's ECDSA verification (libsecp256k1) against the OpenSSL verifier
// it replaced, on the same key, message and signature: both must give the
// same verdict and write the same report lines. The input (EcdsaFuzzInput.h)
// carries raw key and signature bytes, which the fuzzer mutates freely, and
// three edit bytes that reach what mutation alone seldom does: the other s of
// a signature (high S), r and s at zero, at or above the group order, the key
// in its compressed, uncompressed and hybrid encodings, a wrong prefix parity,
// an x above the field prime, hybrid-length key text, upper-case and non-hex
// text. It can also sign the message afresh with a key of its own and let the
// fuzzer's bytes damage that valid signature.
#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <sstream>
#include <string>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include "common/CryptoUtils.h"
#include "fuzz/EcdsaFuzzInput.h"
#include "fuzz/FuzzSupport.h"
#include "testkit/OpenSslEcdsaVerifier.h"
#include "wallet/Wallet.h"

using orvane::fuzz::check;
using orvane::fuzz::ScalarOp;

namespace {

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using SigPtr = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;
using GroupPtr = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;

const EC_GROUP* curve() {
    static const GroupPtr group(EC_GROUP_new_by_curve_name(NID_secp256k1), &EC_GROUP_free);
    return group.get();
}

BnPtr bn(BIGNUM* value) { return BnPtr(value, &BN_free); }

BnPtr fromHexBn(const char* hex) {
    BIGNUM* value = nullptr;
    BN_hex2bn(&value, hex);
    return bn(value);
}

const BIGNUM* order() { return EC_GROUP_get0_order(curve()); }

// The scalar x changed as the operation says; never negative.
BnPtr editScalar(const BIGNUM* x, ScalarOp op) {
    BnPtr out = bn(BN_new());
    switch (op) {
        case ScalarOp::NegateModOrder: BN_sub(out.get(), order(), x); break;
        case ScalarOp::Order: BN_copy(out.get(), order()); break;
        case ScalarOp::OrderPlusLow: BN_add_word(BN_copy(out.get(), order()), BN_mod_word(x, 0x10000)); break;
        case ScalarOp::Zero: BN_zero(out.get()); break;
        case ScalarOp::PlusOrder: BN_add(out.get(), x, order()); break;
        case ScalarOp::AllOnes:
            out = fromHexBn("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
            break;
        case ScalarOp::OrderMinusOne: BN_sub(out.get(), order(), BN_value_one()); break;
        case ScalarOp::LowByte: BN_set_word(out.get(), BN_mod_word(x, 0x100)); break;
    }
    BN_set_negative(out.get(), 0);
    return out;
}

// The signature with r and/or s edited, encoded again (strict DER); the bytes
// as they are when no edit is asked for or they do not parse at all.
std::string editSignature(const std::string& der, uint8_t edit) {
    const unsigned which = edit & 3u;
    if (which == 0) return der;
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    const SigPtr parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())), &ECDSA_SIG_free);
    if (!parsed) return der;
    const auto op = static_cast<ScalarOp>((edit >> 2) & 7u);
    const BIGNUM* oldR = ECDSA_SIG_get0_r(parsed.get());
    const BIGNUM* oldS = ECDSA_SIG_get0_s(parsed.get());
    BnPtr r = (which & 1u) ? editScalar(oldR, op) : bn(BN_dup(oldR));
    BnPtr s = (which & 2u) ? editScalar(oldS, op) : bn(BN_dup(oldS));
    const SigPtr edited(ECDSA_SIG_new(), &ECDSA_SIG_free);
    if (!r || !s || !edited || ECDSA_SIG_set0(edited.get(), r.get(), s.get()) != 1) return der;
    r.release();  // owned by the signature now
    s.release();
    unsigned char* encoded = nullptr;
    const int length = i2d_ECDSA_SIG(edited.get(), &encoded);
    std::string out =
        length > 0 ? std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length)) : der;
    OPENSSL_free(encoded);
    return out;
}

// The key re-encoded and then damaged as the edit byte says.
std::string editKey(const std::string& key, uint8_t edit) {
    std::string out = key;
    static constexpr point_conversion_form_t kForms[] = {POINT_CONVERSION_COMPRESSED, POINT_CONVERSION_COMPRESSED,
                                                         POINT_CONVERSION_UNCOMPRESSED, POINT_CONVERSION_HYBRID};
    if ((edit & 3u) != 0) {
        const PointPtr point(EC_POINT_new(curve()), &EC_POINT_free);
        if (point && EC_POINT_oct2point(curve(), point.get(), reinterpret_cast<const unsigned char*>(key.data()),
                                        key.size(), nullptr) == 1) {
            std::array<unsigned char, 65> encoded{};
            const size_t length =
                EC_POINT_point2oct(curve(), point.get(), kForms[edit & 3u], encoded.data(), encoded.size(), nullptr);
            if (length > 0) out.assign(reinterpret_cast<const char*>(encoded.data()), length);
        }
    }
    if ((edit & orvane::fuzz::kKeyAddPrimeToX) != 0 && out.size() >= 33) {
        // x + p mod 2^256, with p = 2^256 - 2^32 - 977: that is x - (2^32 + 977).
        static constexpr std::array<uint8_t, 32> kTwoTo256MinusP = {
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x03, 0xD1};
        int borrow = 0;
        for (int i = 31; i >= 0; --i) {
            const int value = static_cast<uint8_t>(out[1 + i]) - kTwoTo256MinusP[i] - borrow;
            borrow = value < 0 ? 1 : 0;
            out[1 + i] = static_cast<char>(value + (borrow ? 256 : 0));
        }
    }
    if ((edit & orvane::fuzz::kKeyFlipPrefixParity) != 0 && !out.empty()) out[0] = static_cast<char>(out[0] ^ 1);
    return out;
}

// The target's own key: its compressed point and its signatures, made by the
// curve library with a deterministic nonce so that every input replays alike.
class FreshSigner {
public:
    FreshSigner() : context_(secp256k1_context_create(SECP256K1_CONTEXT_NONE)) {
        secret_.fill(0x4f);
        secp256k1_pubkey point;
        check(context_ && secp256k1_ec_pubkey_create(context_.get(), &point, secret_.data()) == 1,
              "cannot make the target's own key");
        std::array<unsigned char, 33> encoded{};
        size_t length = encoded.size();
        secp256k1_ec_pubkey_serialize(context_.get(), encoded.data(), &length, &point, SECP256K1_EC_COMPRESSED);
        publicKey_.assign(reinterpret_cast<const char*>(encoded.data()), length);
    }
    [[nodiscard]] const std::string& publicKey() const { return publicKey_; }
    // The DER signature of SHA-256 of the message.
    [[nodiscard]] std::string sign(const std::string& message) const {
        std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
        SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
        secp256k1_ecdsa_signature signature;
        check(secp256k1_ecdsa_sign(context_.get(), &signature, digest.data(), secret_.data(), nullptr, nullptr) == 1,
              "the target's own key cannot sign");
        std::array<unsigned char, 72> der{};
        size_t length = der.size();
        check(secp256k1_ecdsa_signature_serialize_der(context_.get(), der.data(), &length, &signature) == 1,
              "cannot encode the target's own signature");
        return {reinterpret_cast<const char*>(der.data()), length};
    }

private:
    struct Destroy {
        void operator()(secp256k1_context* context) const noexcept { secp256k1_context_destroy(context); }
    };
    std::unique_ptr<secp256k1_context, Destroy> context_;
    std::array<unsigned char, 32> secret_{};
    std::string publicKey_;
};

const FreshSigner& freshSigner() {
    static const FreshSigner signer;
    return signer;
}

// The fresh signature with the mask XORed onto it; mask bytes past its end are appended.
std::string maskedFreshSignature(const std::string& message, const std::string& mask) {
    std::string signature = freshSigner().sign(message);
    for (size_t i = 0; i < mask.size(); ++i) {
        if (i < signature.size()) {
            signature[i] = static_cast<char>(signature[i] ^ mask[i]);
        } else {
            signature += mask[i];
        }
    }
    return signature;
}

std::string hexOf(const std::string& bytes) { return toHex(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace orvane::fuzz;
    const EcdsaFuzzInput input = decodeEcdsaFuzzInput(asText(data, size));
    const bool afresh = (input.textEdit & kTextSignAfresh) != 0;
    const std::string signature = editSignature(
        afresh ? maskedFreshSignature(input.message, input.signature) : input.signature, input.scalarEdit);
    const std::string key = editKey(afresh ? freshSigner().publicKey() : input.key, input.keyEdit);

    std::string signatureText = (input.textEdit & kTextRawSignature) != 0 ? signature : hexOf(signature);
    std::string keyText = (input.textEdit & kTextRawKey) != 0 ? key : hexOf(key);
    if ((input.textEdit & kTextHybridKey) != 0) keyText += std::string(128, 'c');
    if ((input.textEdit & kTextUpperCase) != 0) {
        signatureText = upper(signatureText);
        keyText = upper(keyText);
    }

    std::ostringstream openSslReport;
    std::ostringstream walletReport;
    const bool openSsl = orvane::testkit::verifyEcdsaWithOpenSsl(input.message, signatureText, keyText, openSslReport);
    const bool wallet = Wallet::verifySignature(input.message, signatureText, keyText, walletReport);
    if (openSsl != wallet) {
        fail(openSsl ? "OpenSSL accepts what the wallet refuses" : "the wallet accepts what OpenSSL refuses");
    }
    check(openSslReport.str() == walletReport.str(), "the two verifiers write different report lines");
    return 0;
}
