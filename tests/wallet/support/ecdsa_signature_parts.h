// Hand-made ECDSA signatures and keys for the verification tests: DER built
// from chosen integer bytes (valid or not), the parts of a valid signature,
// its other s, and the other encodings of a compressed key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::test {

[[nodiscard]] std::string hexOf(const std::vector<uint8_t>& bytes);

// A DER signature (r, s) from its two integers, each given with exactly the
// bytes to encode (so non-minimal, negative or empty integers can be made).
[[nodiscard]] std::vector<uint8_t> der(const std::vector<uint8_t>& r, const std::vector<uint8_t>& s);

struct DerParts {
    std::vector<uint8_t> r, s;
};

// The integer bytes of a short-form DER signature.
[[nodiscard]] DerParts split(const std::vector<uint8_t>& signature);

// n - s as a minimal DER integer (a leading zero where the top bit is set).
[[nodiscard]] std::vector<uint8_t> negateModOrder(const std::vector<uint8_t>& s);

// The uncompressed (04 | X | Y) and hybrid (06 or 07 by the parity of Y, | X
// | Y) forms of a compressed key, through OpenSSL directly.
[[nodiscard]] std::string uncompressedOf(const std::string& compressedHex);
[[nodiscard]] std::string hybridOf(const std::string& compressedHex);

}  // namespace orvane::test
