/*
 * Converts between compact bits and big-endian target bytes, decodes hex, and accepts a witness's
 * hybrid key only in its canonical form.
 */
#include "chain/ChainHelpers.h"

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "crypto/hex.h"
#include "wallet/Wallet.h"

namespace ChainHelpers {
namespace {

constexpr size_t kTargetBytes = 32;
// The 66 characters of the ECDSA key plus 128 for the 64 key bytes that follow it.
constexpr size_t kHybridKeyLength = 194;
constexpr size_t kEcdsaKeyLength = 66;
constexpr size_t kPqKeyBytes = 64;

}  // namespace

// Takes the first nonzero byte and the two after it as mantissa, and the count of bytes from there
// to the end as exponent. For a target with ff ff at indexes 4 and 5 and zeros elsewhere, that
// gives 0xffff00 and 28; the top bit is set, so they become 0x00ffff and 29, packed as 0x1d00ffff.
uint32_t targetToBits(const std::vector<uint8_t>& target) {
    const auto first = std::find_if(target.begin(), target.end(), [](uint8_t byte) { return byte != 0; });
    if (first == target.end()) return 0;
    const auto i = static_cast<size_t>(first - target.begin());
    uint32_t mantissa = static_cast<uint32_t>(target[i]) << 16;
    if (i + 1 < target.size()) mantissa |= static_cast<uint32_t>(target[i + 1]) << 8;
    if (i + 2 < target.size()) mantissa |= target[i + 2];
    auto exponent = static_cast<uint32_t>(kTargetBytes - i);
    // A mantissa with its top bit set would read as negative in the compact
    // form, so it gives up its last byte to one more exponent step.
    if ((mantissa & 0x800000) != 0) {
        mantissa >>= 8;
        ++exponent;
    }
    return exponent << 24 | mantissa;
}

std::vector<uint8_t> bitsToTargetBytes(uint32_t bits) { return hexToBytes(Block::bitsToTarget(bits)); }

std::vector<uint8_t> hexToBytes(const std::string& hex) {
    std::vector<uint8_t> bytes;
    bytes.reserve(hex.size() / 2 + 1);
    for (uint32_t i = 0; i < hex.size(); i += 2) {
        const std::string pair = hex.substr(i, 2);
        bytes.push_back(static_cast<uint8_t>(std::strtol(pair.c_str(), nullptr, 16) & 0xff));
    }
    return bytes;
}

bool isCanonicalLowerHex(std::string_view text, size_t length) noexcept {
    return text.size() == length && std::all_of(text.begin(), text.end(), orvane::hex::isLowerDigit);
}

bool extractCanonicalHybridKey(const TransactionWitness& witness, std::vector<uint8_t>& pqKeyOut) {
    const std::string& key = witness.hybridPublicKey;
    // The length test also makes reading the first two characters below valid.
    if (!isCanonicalLowerHex(key, kHybridKeyLength)) return false;
    if (key[0] != '0' || (key[1] != '2' && key[1] != '3')) return false;  // a compressed secp256k1 point
    std::string ecdsaKey;
    std::vector<uint8_t> pqKey;
    // A split that throws is treated as a refused key, so its standard exceptions do not reach the
    // caller.
    try {
        if (!Wallet::splitHybridPublicKey(key, ecdsaKey, pqKey)) return false;
    } catch (const std::exception&) {
        return false;
    }
    if (ecdsaKey.size() != kEcdsaKeyLength || pqKey.size() != kPqKeyBytes) return false;
    // Assigned only after the last check, which keeps the caller's vector unchanged on every
    // refusal.
    pqKeyOut = std::move(pqKey);
    return true;
}

}  // namespace ChainHelpers
