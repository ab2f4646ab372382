// BIP39 mnemonics with the English word list compiled into the program:
// mnemonic from entropy, strict validation (words and checksum) and the
// 64-byte seed (PBKDF2-HMAC-SHA512, 2048 rounds). Stateless and reentrant;
// the caller owns and wipes the mnemonic texts it passes or receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/secure_memory.h"

namespace orvane::bip39 {

inline constexpr size_t kWordListSize = 2048;
inline constexpr size_t kSeedBytes = 64;
inline constexpr size_t kMinEntropyBytes = 16;  // 12 words
inline constexpr size_t kMaxEntropyBytes = 32;  // 24 words

// The English list in list order (sorted, so a word's index is its rank).
[[nodiscard]] std::span<const std::string_view, kWordListSize> englishWords() noexcept;

// The words for 16, 20, 24, 28 or 32 bytes of entropy, joined by single
// blanks. Throws std::invalid_argument for any other entropy length.
[[nodiscard]] std::string mnemonicFromEntropy(std::span<const uint8_t> entropy);

// True iff the text is 12, 15, 18, 21 or 24 lower-case list words separated
// by single blanks (no other white space) whose checksum bits match.
[[nodiscard]] bool isValidMnemonic(std::string_view mnemonic) noexcept;

// PBKDF2-HMAC-SHA512(mnemonic, "mnemonic" + passphrase, 2048) as 64 bytes. The
// text is not validated. Both texts must be ASCII (NFKD leaves ASCII as it is;
// other text would need Unicode normalisation first): otherwise throws
// std::invalid_argument. Throws std::runtime_error if OpenSSL fails.
[[nodiscard]] SecureBytes mnemonicToSeed(std::string_view mnemonic, std::string_view passphrase = {});

}  // namespace orvane::bip39
