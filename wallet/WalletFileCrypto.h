// Helpers of the encrypted wallet file: libsodium start-up, wiping guards, a
// strict lower-case hex test, the one-rename replacement of the file and the
// file's own log line. Stateless apart from the once-only sodium start-up
// (a function-local static, initialised thread-safely).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace OrvaneWalletCrypto {

inline constexpr std::string_view WALLET_MAGIC = "ORVWPK";
inline constexpr uint8_t WALLET_VERSION = 1;

// True once libsodium is usable; decided at the first call and never retried
// (a failure writes one ERROR line).
[[nodiscard]] bool initSodium();

// sodium_memzero over the bytes.
void secureZero(void* data, size_t length) noexcept;
// Zeroes the string's characters and empties it.
void secureZero(std::string& text) noexcept;

// True iff the text has exactly `length` characters, each 0-9 or a-f.
[[nodiscard]] bool isHexOfLength(const std::string& text, size_t length) noexcept;

// Moves the temporary file over the target with one rename. On failure the
// temporary file is removed and std::runtime_error names the errno.
void replaceFileAtomically(const std::string& temporaryPath, const std::string& targetPath);

// One coloured, time-stamped line "[time] WalletFile LEVEL: message" on
// standard error, flushed.
void log(const std::string& level, const std::string& message);

// Wipes the referred string when the scope ends.
class SecureStringGuard {
public:
    explicit SecureStringGuard(std::string& text) noexcept : text_(text) {}
    ~SecureStringGuard() { secureZero(text_); }
    SecureStringGuard(const SecureStringGuard&) = delete;
    SecureStringGuard& operator=(const SecureStringGuard&) = delete;

private:
    std::string& text_;
};

// Wipes the referred vector's bytes and empties it (capacity kept) when the
// scope ends.
template <typename T>
class SecureVectorGuard {
public:
    explicit SecureVectorGuard(std::vector<T>& bytes) noexcept : bytes_(bytes) {}
    ~SecureVectorGuard() {
        secureZero(bytes_.data(), bytes_.size() * sizeof(T));
        bytes_.clear();
    }
    SecureVectorGuard(const SecureVectorGuard&) = delete;
    SecureVectorGuard& operator=(const SecureVectorGuard&) = delete;

private:
    std::vector<T>& bytes_;
};

}  // namespace OrvaneWalletCrypto
