// The input of the ECDSA differential target, written by the seed-corpus tool
// and read by the target, so that both agree on one layout:
//   byte 0   edit of r and s (see ScalarEdit), applied when the signature parses
//   byte 1   edit of the key (see KeyEdit), applied when the key is a point
//   byte 2   how key and signature become text (see TextEdit)
//   byte 3   key length K, then K key bytes
//   byte     message length M, then M message bytes
//   rest     the signature bytes (DER, or whatever the fuzzer made of it);
//            with kTextSignAfresh, a mask XORed onto a fresh valid signature
// A short input leaves the missing fields empty. Header only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orvane::fuzz {

// Byte 0: bits 0-1 which scalar changes (0 none, 1 r, 2 s, 3 both); bits 2-4 how.
enum class ScalarOp : uint8_t {
    NegateModOrder = 0,  // n - x: the other s that verifies (high S from low S and back)
    Order = 1,           // n itself
    OrderPlusLow = 2,    // n + (x mod 2^16): just above the range
    Zero = 3,
    PlusOrder = 4,       // x + n: above the range, 33 bytes when x is large
    AllOnes = 5,         // 2^256 - 1
    OrderMinusOne = 6,   // n - 1: the largest in range
    LowByte = 7,         // x mod 256: tiny
};

// Byte 1: bits 0-1 the encoding of the point (0 as given, 1 compressed, 2
// uncompressed, 3 hybrid); bit 2 flips bit 0 of the prefix afterwards (the
// parity of a compressed or hybrid key, 04 into 05); bit 3 adds the field
// prime to x (wrapping at 2^256), which puts a small x out of range.
inline constexpr uint8_t kKeyFlipPrefixParity = 0x04;
inline constexpr uint8_t kKeyAddPrimeToX = 0x08;

// Byte 2, bits that shape the texts handed to both verifiers.
inline constexpr uint8_t kTextHybridKey = 0x01;        // key hex followed by 128 hex digits of a SPHINCS+ part
inline constexpr uint8_t kTextUpperCase = 0x02;        // both hex texts in upper case
inline constexpr uint8_t kTextRawSignature = 0x04;     // the signature field as text as it is, not as hex
inline constexpr uint8_t kTextRawKey = 0x08;           // the key field as text as it is, not as hex
// The key field is replaced by the target's own fixed key, and the signature
// is that key's valid signature of the message (deterministic nonce) with
// the signature field XORed onto it, its bytes past the end appended: the
// fuzzer mutates real signatures under a real key, before the edits apply.
inline constexpr uint8_t kTextSignAfresh = 0x10;

struct EcdsaFuzzInput {
    uint8_t scalarEdit = 0;
    uint8_t keyEdit = 0;
    uint8_t textEdit = 0;
    std::string key;
    std::string message;
    std::string signature;
};

[[nodiscard]] inline uint8_t scalarEdit(unsigned which, ScalarOp op) {
    return static_cast<uint8_t>((which & 3u) | (static_cast<unsigned>(op) << 2));
}

[[nodiscard]] inline EcdsaFuzzInput decodeEcdsaFuzzInput(std::string_view data) {
    EcdsaFuzzInput input;
    size_t at = 0;
    const auto byte = [&]() -> uint8_t { return at < data.size() ? static_cast<uint8_t>(data[at++]) : 0; };
    const auto field = [&](size_t length) {
        const std::string_view part = data.substr(std::min(at, data.size()), length);
        at += part.size();
        return std::string(part);
    };
    input.scalarEdit = byte();
    input.keyEdit = byte();
    input.textEdit = byte();
    input.key = field(byte());
    input.message = field(byte());
    input.signature = field(std::string::npos);
    return input;
}

// Throws std::length_error for a key or message of more than 255 bytes.
[[nodiscard]] inline std::string encodeEcdsaFuzzInput(const EcdsaFuzzInput& input) {
    if (input.key.size() > 255 || input.message.size() > 255) throw std::length_error("fuzz input field too long");
    std::string out;
    out += static_cast<char>(input.scalarEdit);
    out += static_cast<char>(input.keyEdit);
    out += static_cast<char>(input.textEdit);
    out += static_cast<char>(input.key.size());
    out += input.key;
    out += static_cast<char>(input.message.size());
    out += input.message;
    out += input.signature;
    return out;
}

}  // namespace orvane::fuzz
