/*
 * Moves secp256k1 keys between raw bytes and OpenSSL key objects. Private bytes are range-checked
 * and multiplied out to their public point, then both halves go through keyFromParams, which the
 * public-only path shares with just the encoded point. Reading goes the other way: the key's
 * stored encoding is fetched and, if uncompressed, converted to the compressed form. Failure is
 * passed on as a null key or false, and owning handles release the OpenSSL objects on every early
 * return.
 */
#include "wallet/OpenSSL3Helpers.h"

#include <array>
#include <iostream>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace OpenSSL3Helpers {
namespace {

using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;

constexpr char kGroupName[] = "secp256k1";
// One prefix byte, then 32 bytes of X and 32 of Y: 1 + 32 + 32 = 65. The compressed form keeps the
// prefix and X: 1 + 32 = 33.
constexpr size_t kUncompressedBytes = 65;
constexpr size_t kCompressedBytes = 33;

// The deleter is a function pointer, so this handle type has no default constructor and a null one
// must name its deleter too.
EvpPkeyPtr nullKey() { return EvpPkeyPtr(nullptr, &EVP_PKEY_free); }

GroupPtr secp256k1() { return GroupPtr(EC_GROUP_new_by_curve_name(NID_secp256k1), &EC_GROUP_free); }

// d·G encoded uncompressed, or an empty vector on failure.
std::vector<uint8_t> uncompressedPublicPoint(const EC_GROUP* group, const BIGNUM* scalar) {
    const PointPtr point(EC_POINT_new(group), &EC_POINT_free);
    // The scalar in this position multiplies the group's generator; the null point and null second
    // scalar drop the other term of the sum.
    if (!point || EC_POINT_mul(group, point.get(), scalar, nullptr, nullptr, nullptr) != 1) return {};
    std::vector<uint8_t> encoded(kUncompressedBytes);
    const size_t written = EC_POINT_point2oct(group, point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded.data(),
                                              encoded.size(), nullptr);
    // The point at infinity encodes to a single byte, so the length test turns it away as well as
    // a failed encoding, which returns 0.
    if (written != kUncompressedBytes) return {};
    return encoded;
}

// `selection` tells OpenSSL which parts to import from the list: a whole key pair or only the
// public half. The const_cast is there because the call takes a non-const array.
EvpPkeyPtr keyFromParams(const OSSL_PARAM* params, int selection) {
    const CtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, selection, const_cast<OSSL_PARAM*>(params)) != 1) {
        // EVP_PKEY_free accepts null, so this also covers a failure before any key existed.
        EVP_PKEY_free(key);
        return nullKey();
    }
    return EvpPkeyPtr(key, &EVP_PKEY_free);
}

void reportOpenSslError() {
    // Takes the oldest entry off the thread's error queue; 0 means the queue is empty, and then
    // nothing is printed.
    const unsigned long code = ERR_get_error();
    if (code == 0) return;
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    std::cerr << "[ERROR createKeyFromPrivateBytes] OpenSSL error: " << text.data() << std::endl;
}

}  // namespace

EvpPkeyPtr createKeyFromPrivateBytes(const uint8_t* secret, size_t length) {
    if (secret == nullptr || length != 32) return nullKey();
    // The failure line below names the queue's first error: start from an
    // empty queue, so it is never an older, unrelated one.
    ERR_clear_error();
    const GroupPtr group = secp256k1();
    // A secure BIGNUM: the parameter list below then keeps its copy of d in
    // memory that OSSL_PARAM_free clears.
    BnPtr scalar(BN_secure_new(), &BN_clear_free);
    // The bytes are read big-endian: thirty zero bytes followed by 01 02 give 258.
    if (!group || !scalar || BN_bin2bn(secret, static_cast<int>(length), scalar.get()) == nullptr) return nullKey();
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    // Accepts 1 to n-1. Both 0 and n give the point at infinity, and d + n would give the same
    // point as d.
    if (BN_is_zero(scalar.get()) || BN_is_negative(scalar.get()) || BN_cmp(scalar.get(), order) >= 0) return nullKey();

    const std::vector<uint8_t> publicPoint = uncompressedPublicPoint(group.get(), scalar.get());
    if (publicPoint.size() != kUncompressedBytes) return nullKey();

    const ParamBuildPtr build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    // The builder keeps pointers to the pushed values, so `scalar` and `publicPoint` must stay
    // alive until OSSL_PARAM_BLD_to_param has copied them. The length 0 makes it measure the group
    // name itself.
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicPoint.data(),
                                         publicPoint.size()) != 1) {
        return nullKey();
    }
    const ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
    if (!params) return nullKey();
    EvpPkeyPtr key = keyFromParams(params.get(), EVP_PKEY_KEYPAIR);
    if (!key) reportOpenSslError();
    return key;
}

EvpPkeyPtr createKeyFromPublicBytes(std::span<const uint8_t> encodedPoint) {
    if (encodedPoint.empty()) return nullKey();
    // These entries borrow the caller's bytes without copying, so the span must stay valid through
    // the import. The end entry is required, as the array carries no count.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kGroupName), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(encodedPoint.data()),
                                          encodedPoint.size()),
        OSSL_PARAM_construct_end(),
    };
    EvpPkeyPtr key = keyFromParams(params, EVP_PKEY_PUBLIC_KEY);
    // A refused point is an answer, not an error for a later diagnostic to name.
    if (!key) ERR_clear_error();
    return key;
}

bool getPublicKeyBytesCompressed(EVP_PKEY* key, std::vector<uint8_t>& out) {
    size_t length = 0;
    // With a null buffer the call only reports the size needed; the second call fills a buffer of
    // that size.
    if (key == nullptr || EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length) != 1) {
        return false;
    }
    std::vector<uint8_t> encoded(length, 0);
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(), &length) != 1) {
        return false;
    }
    // A key may already hold its point in compressed form, which is then the answer as it stands.
    if (length == kCompressedBytes) {
        out.assign(encoded.begin(), encoded.begin() + kCompressedBytes);
        return true;
    }
    if (length != kUncompressedBytes) return false;

    const GroupPtr group = secp256k1();
    if (!group) return false;
    const PointPtr point(EC_POINT_new(group.get()), &EC_POINT_free);
    // Decoding also checks that the coordinates lie on the curve.
    if (!point || EC_POINT_oct2point(group.get(), point.get(), encoded.data(), length, nullptr) != 1) return false;
    // `out` is first touched here, so the earlier failures leave it as it was. The result is 02
    // for an even Y or 03 for an odd one, followed by X.
    out.resize(kCompressedBytes);
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, out.data(), out.size(), nullptr) !=
        kCompressedBytes) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace OpenSSL3Helpers
