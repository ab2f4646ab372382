/*
 * Formats wallet log lines and checks the shape of key and address texts. The formatters return
 * text and print nothing, falling back to plain concatenation when Boost throws; the wallet check
 * is built from isValidHexString.
 */
#include "wallet/WalletBoostUtils.h"

#include <algorithm>
#include <exception>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "crypto/hex.h"

namespace WalletBoostUtils {

std::string formatError(const std::string& category, const std::string& message) {
    try {
        // Only the literal is parsed for placeholders, so percent signs inside the arguments stay
        // plain text.
        return (boost::format("[WALLET ERROR] %1%: %2%") % category % message).str();
    } catch (const std::exception& error) {
        return "[WALLET ERROR] " + category + ": " + message + " (format error: " + error.what() + ")";
    }
}

std::string formatInfo(const std::string& category, const std::string& message) {
    try {
        const boost::posix_time::ptime now = boost::posix_time::second_clock::local_time();
        return (boost::format("[WALLET INFO %1%] %2%: %3%") % boost::posix_time::to_simple_string(now) % category %
                message)
            .str();
    } catch (const std::exception& error) {
        return "[WALLET INFO] " + category + ": " + message + " (timestamp error: " + error.what() + ")";
    }
}

// An expected length of 0 accepts any length except empty.
bool isValidHexString(const std::string& text, size_t expectedLength) {
    if (text.empty() || (expectedLength != 0 && text.size() != expectedLength)) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return orvane::hex::digitValue(c) >= 0; });
}

// Lengths are in hex digits: 320 is 64 + 2 × 128, and 194 is 66 + 2 × 64. Each text is judged
// alone, so a 64-digit private key passes beside a 194-digit public key.
bool validateWalletIntegrity(const std::string& privateKey, const std::string& publicKey, const std::string& address) {
    const bool privateOk = isValidHexString(privateKey, 320) || isValidHexString(privateKey, 64);
    const bool publicOk =
        isValidHexString(publicKey, 194) || isValidHexString(publicKey, 66) || isValidHexString(publicKey, 130);
    return privateOk && publicOk && isValidHexString(address, 40);
}

}  // namespace WalletBoostUtils
