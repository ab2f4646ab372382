// secp256k1 key objects for the wallet through the OpenSSL 3 provider API: a
// key pair from 32 secret bytes, a public key from its encoded point, and the
// compressed encoding of a key's point. Free functions without state; the
// returned key objects belong to the caller (released by their unique_ptr).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace OpenSSL3Helpers {

// Owning handles of the OpenSSL objects the wallet uses, each released by its free function.
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using GroupPtr = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;

// The key pair of the big-endian scalar d (32 bytes, 0 < d < n), or null for
// another length, an out-of-range scalar or a library failure (which writes
// the library's error line).
[[nodiscard]] EvpPkeyPtr createKeyFromPrivateBytes(const uint8_t* secret, size_t length);

// A public-only key of a 33- or 65-byte encoded secp256k1 point, or null when
// the library refuses it (a point off the curve included). Writes nothing.
[[nodiscard]] EvpPkeyPtr createKeyFromPublicBytes(std::span<const uint8_t> encodedPoint);

// The 33-byte compressed point of the key into `out`; false (out unchanged,
// or emptied when the final encoding fails) when it cannot be read.
[[nodiscard]] bool getPublicKeyBytesCompressed(EVP_PKEY* key, std::vector<uint8_t>& out);

}  // namespace OpenSSL3Helpers
