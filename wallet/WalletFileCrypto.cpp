/*
 * Supplies the wallet file code with its low-level steps: starting libsodium, wiping memory,
 * testing hex text, moving a finished file into place and logging to standard error. The functions
 * keep no state between calls except the stored result of the library start-up.
 */
#include "wallet/WalletFileCrypto.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include <sodium.h>

namespace OrvaneWalletCrypto {

bool initSodium() {
    static const bool initialized = [] {
        // sodium_init returns 1 when the library is already running, so only a negative result
        // counts as failure.
        if (sodium_init() < 0) {
            log("ERROR", "Failed to initialize libsodium");
            return false;
        }
        return true;
    }();
    return initialized;
}

void secureZero(void* data, size_t length) noexcept {
    if (data != nullptr && length != 0) sodium_memzero(data, length);
}

void secureZero(std::string& text) noexcept {
    if (text.empty()) return;
    // The wipe must come before clear(): afterwards size() is 0 and no byte would be overwritten.
    sodium_memzero(text.data(), text.size());
    text.clear();
}

bool isHexOfLength(const std::string& text, size_t length) noexcept {
    if (text.size() != length) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void replaceFileAtomically(const std::string& temporaryPath, const std::string& targetPath) {
    if (std::rename(temporaryPath.c_str(), targetPath.c_str()) != 0) {
        // errno is copied first because std::remove may overwrite it.
        const int error = errno;
        std::remove(temporaryPath.c_str());
        throw std::runtime_error("Atomic wallet replacement failed (errno " + std::to_string(error) + ")");
    }
}

void log(const std::string& level, const std::string& message) {
    const char* colour = "";
    if (level == "ERROR") colour = "\033[1;31m";
    else if (level == "WARN") colour = "\033[1;33m";
    else if (level == "INFO") colour = "\033[1;32m";
    else if (level == "DEBUG") colour = "\033[1;36m";

    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // If the time conversion fails, the stamp stays empty and the line begins with "[]".
    if (localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::cerr << colour << '[' << stamp << "] WalletFile " << level << "\033[0m" << ": " << message << '\n'
              << std::flush;
}

}  // namespace OrvaneWalletCrypto
