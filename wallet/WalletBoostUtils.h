// Text helpers shared by every wallet operation: the error and progress line
// formats, and the hex-form checks of key texts. Free functions without state;
// safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace WalletBoostUtils {

// "[WALLET ERROR] <category>: <message>". Never throws for a formatting fault.
[[nodiscard]] std::string formatError(const std::string& category, const std::string& message);

// "[WALLET INFO <yyyy-Mon-dd HH:MM:SS local>] <category>: <message>"; on a
// failed time conversion the same text without the time and with the reason.
[[nodiscard]] std::string formatInfo(const std::string& category, const std::string& message);

// True iff the text is non-empty, all hex digits of either case, and of the
// expected length (0 = any length).
[[nodiscard]] bool isValidHexString(const std::string& text, size_t expectedLength = 0);

// True iff the private key is 320 or 64 hex digits, the public key 194, 66 or
// 130, and the address 40. Does not check that they belong together.
[[nodiscard]] bool validateWalletIntegrity(const std::string& privateKey, const std::string& publicKey,
                                           const std::string& address);

}  // namespace WalletBoostUtils
