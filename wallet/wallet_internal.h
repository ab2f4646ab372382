// Helpers private to the wallet sources: the lengths of the key forms, guards
// that wipe text and byte copies of secrets on every path, a hex decoder that
// keeps secrets in wiping memory, and the progress and error lines of the key
// operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/hex.h"
#include "crypto/secure_memory.h"
#include "wallet/WalletBoostUtils.h"

namespace orvane::wallet_detail {

// The text and byte forms of the keys and signatures a wallet handles.
inline constexpr size_t kHybridPublicChars = 194;    // compressed point + SPHINCS+ public key
inline constexpr size_t kHybridPrivateChars = 320;   // ECDSA secret + SPHINCS+ secret key
inline constexpr size_t kCompressedKeyChars = 66;
inline constexpr size_t kUncompressedKeyChars = 130;
inline constexpr size_t kEcdsaSecretChars = 64;
inline constexpr size_t kEcdsaSecretBytes = 32;
inline constexpr size_t kCompressedKeyBytes = 33;
inline constexpr size_t kHybridPublicBytes = 97;
inline constexpr size_t kMaxDerSignatureBytes = 72;

// Wipes the referred string when the scope ends, normally or by an exception.
class StringCleanser {
public:
    explicit StringCleanser(std::string& text) noexcept : text_(text) {}
    ~StringCleanser() { secureWipe(text_); }
    StringCleanser(const StringCleanser&) = delete;
    StringCleanser& operator=(const StringCleanser&) = delete;

private:
    std::string& text_;
};

// A fixed-size secret buffer that wipes itself when the scope ends, however
// it ends.
template <size_t Size>
using WipedBytes = WipedArray<Size>;

// Wipes all bytes of the vector and empties it (the allocation is kept).
template <typename Allocator>
inline void cleanseVector(std::vector<uint8_t, Allocator>& bytes) noexcept {
    secureWipe(bytes);
}

// fromHex into wiping memory, with fromHex's error texts (which name no byte).
[[nodiscard]] inline SecureBytes secretFromHex(const std::string& text) {
    if (text.size() % 2 != 0) throw std::runtime_error("Hex input must contain complete bytes");
    SecureBytes bytes;
    bytes.reserve(text.size() / 2);
    for (size_t position = 0; position < text.size(); position += 2) {
        const int high = hex::digitValue(text[position]);
        const int low = hex::digitValue(text[position + 1]);
        if (high < 0 || low < 0) throw std::runtime_error("Invalid hex byte at position " + std::to_string(position));
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

// One progress line on standard output, flushed.
inline void printProgress(const std::string& category, const std::string& message) {
    std::cout << WalletBoostUtils::formatInfo(category, message) << std::endl;
}

[[noreturn]] inline void throwWalletError(const std::string& category, const std::string& message) {
    throw std::runtime_error(WalletBoostUtils::formatError(category, message));
}

}  // namespace orvane::wallet_detail
