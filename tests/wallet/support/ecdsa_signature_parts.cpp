/*
 * Builds, takes apart and alters DER signatures byte by byte, and converts public keys between
 * their encodings. der() and split() are opposites for signatures with one-byte lengths, and
 * negateModOrder() turns the s that split() returns into the other valid s, ready to go back into
 * der(). The byte work is done by hand so that malformed signatures can be made too; only the key
 * conversion goes through OpenSSL.
 */
#include "ecdsa_signature_parts.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "support/test_data.h"

namespace orvane::test {

std::string hexOf(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t b : bytes) text += {digits[b >> 4], digits[b & 15]};
    return text;
}

std::vector<uint8_t> der(const std::vector<uint8_t>& r, const std::vector<uint8_t>& s) {
    std::vector<uint8_t> out;
    out.reserve(6 + r.size() + s.size());
    out.push_back(0x30);
    // The content is two tag and length pairs (4 bytes) plus the integers: 33 and 32 bytes give
    // 69, or 0x45. Lengths are single bytes, so the form is valid DER only up to a content of 127.
    out.push_back(static_cast<uint8_t>(4 + r.size() + s.size()));
    for (const auto* integer : {&r, &s}) {
        out.push_back(0x02);
        out.push_back(static_cast<uint8_t>(integer->size()));
        for (const uint8_t b : *integer) out.push_back(b);
    }
    return out;
}

// The offsets come from the signature's own length bytes, so it must be complete and use short
// lengths. With an r of 33 bytes, the length of s is at 38 and s starts at 39.
DerParts split(const std::vector<uint8_t>& signature) {
    const size_t rLength = signature[3];
    const std::vector<uint8_t> r(signature.begin() + 4, signature.begin() + 4 + rLength);
    const size_t sLength = signature[5 + rLength];
    const std::vector<uint8_t> s(signature.begin() + 6 + rLength, signature.begin() + 6 + rLength + sLength);
    return {r, s};
}

std::vector<uint8_t> negateModOrder(const std::vector<uint8_t>& s) {
    const std::vector<uint8_t> order = unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    // Drops a leading zero and pads to 32 bytes: 33 bytes with a zero in front need no padding, 31
    // bytes without one need 1. s must not be empty.
    std::vector<uint8_t> padded(32 - s.size() + (s[0] == 0 ? 1 : 0), 0);
    padded.insert(padded.end(), s.begin() + (s[0] == 0 ? 1 : 0), s.end());
    std::vector<uint8_t> out(32);
    int borrow = 0;
    // Subtracts from the last byte to the first. With s = 1 the last byte is 0x41 - 1 = 0x40; a
    // negative difference gets 256 added and borrows 1 from the next byte. s must be below the
    // order.
    for (int i = 31; i >= 0; --i) {
        int v = order[i] - padded[i] - borrow;
        borrow = v < 0;
        out[i] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
    }
    while (out.size() > 1 && out[0] == 0 && !(out[1] & 0x80)) out.erase(out.begin());
    if (out[0] & 0x80) out.insert(out.begin(), 0);
    return out;
}

namespace {

std::string encodedAs(const std::string& compressedHex, point_conversion_form_t form) {
    EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp256k1);
    EC_POINT* point = EC_POINT_new(group);
    const std::vector<uint8_t> compressed = unhex(compressedHex);
    EXPECT_EQ(EC_POINT_oct2point(group, point, compressed.data(), compressed.size(), nullptr), 1);
    // Both forms take 65 bytes: one for the prefix and 32 each for X and Y.
    std::vector<uint8_t> out(65);
    EXPECT_EQ(EC_POINT_point2oct(group, point, form, out.data(), out.size(), nullptr), 65u);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    return hexOf(out);
}

}  // namespace

std::string uncompressedOf(const std::string& compressedHex) {
    return encodedAs(compressedHex, POINT_CONVERSION_UNCOMPRESSED);
}

std::string hybridOf(const std::string& compressedHex) { return encodedAs(compressedHex, POINT_CONVERSION_HYBRID); }

}  // namespace orvane::test
