/*
 * Turns a seed into a BIP32 master key and lays an extended key out as bytes. The seed's length is
 * checked first, then one HMAC-SHA512 result is split into private key and chain code, and a key
 * outside the curve's range is refused. Serialising copies the fields as they stand and does not
 * check the key again.
 */
#include "crypto/bip32.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/endian.h"

namespace orvane::bip32 {
namespace {

constexpr std::string_view kHmacKey = "Bitcoin seed";

// The order n of secp256k1, big-endian.
constexpr std::array<uint8_t, 32> kCurveOrder = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};

bool isValidScalar(std::span<const uint8_t, 32> scalar) {
    // Both arrays are big-endian and equally long, so lexicographic byte order is numeric order. A
    // scalar equal to n is not less than it and is refused.
    const bool zero = std::all_of(scalar.begin(), scalar.end(), [](uint8_t b) { return b == 0; });
    const bool belowOrder =
        std::lexicographical_compare(scalar.begin(), scalar.end(), kCurveOrder.begin(), kCurveOrder.end());
    return !zero && belowOrder;
}

}  // namespace

ExtendedKey masterKeyFromSeed(std::span<const uint8_t> seed) {
    if (seed.size() < kMinSeedBytes || seed.size() > kMaxSeedBytes) {
        throw std::invalid_argument("BIP32 seed must be 16 to 64 bytes");
    }
    std::array<uint8_t, 64> digest{};
    unsigned int written = 0;
    const bool hashed = HMAC(EVP_sha512(), kHmacKey.data(), static_cast<int>(kHmacKey.size()), seed.data(),
                             seed.size(), digest.data(), &written) != nullptr &&
                        written == digest.size();
    ExtendedKey key;
    std::copy_n(digest.begin(), 32, key.privateKey.begin());
    std::copy_n(digest.begin() + 32, 32, key.chainCode.begin());
    // The digest holds both secret halves, so it is wiped before either throw below can leave the
    // function.
    OPENSSL_cleanse(digest.data(), digest.size());
    if (!hashed) throw std::runtime_error("BIP32: HMAC-SHA512 failed");
    if (!isValidScalar(key.privateKey)) throw std::runtime_error("BIP32: seed gives an invalid master key");
    return key;
}

SecureBytes serializePrivate(const ExtendedKey& key) {
    SecureBytes out(kSerializedBytes);
    uint8_t* cursor = out.data();
    endian::storeBE(cursor, key.version);
    cursor[4] = key.depth;
    std::copy(key.parentFingerprint.begin(), key.parentFingerprint.end(), cursor + 5);
    endian::storeBE(cursor + 9, key.childNumber);
    std::copy(key.chainCode.begin(), key.chainCode.end(), cursor + 13);
    // The key field is 33 bytes wide, so a zero byte pads the 32-byte key: 45 + 1 + 32 = 78.
    cursor[45] = 0x00;
    std::copy(key.privateKey.begin(), key.privateKey.end(), cursor + 46);
    return out;
}

}  // namespace orvane::bip32
