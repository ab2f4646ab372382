/*
 * Holds the rules text as one constant and turns bytes into SHA3-256 hex; isLowerHex64 tests text
 * for the very form that sha3Hex returns.
 */
#include "consensus/ChainGuardRules.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>

#include "crypto/hex.h"

namespace ChainGuardV1 {

namespace {

// Every field below is part of the chain's identity: its digest is built into
// the genesis block, so one changed byte makes a different network.
constexpr std::string_view RULES_TEXT =
    "ChainGuard-V1;fixed-readout-8x16x8;q=1024;seed=1330796097;lcg=1664525,1013904223;"
    "hidden=(rng>>22)-512;bias=512;relu=0..1024;output=clip0..1024;weights=-4096..4096;batch=200;"
    "lr=1/8;round=truncate-toward-zero;alpha=initial-only;"
    "features=dt/3600,tx/4096,bytes/16777216,avgTx/10485760,exponent/32,mantissa/16777215,inputs/65536,outputs/65536;"
    "features=clip0..1024;predict=previous-to-current;gradient=sum(error*hidden);"
    "update=gradient/(200*1024*8);loss=sumSquaredError/(200*8);encoding=unsigned-big-endian;"
    "signed=offset4096;grad=offset2147483648;hash=SHA3-256;fork=accepted-chain-only;role=advisory";

// The checkpoint layout reserves 64 characters for a digest, two per byte, so no other length may
// leave sha3Hex.
constexpr size_t SHA3_256_BYTES = 32;

}  // namespace

std::string rulesText() {
    return std::string(RULES_TEXT);
}

std::string sha3Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The one-shot call reports how many bytes it wrote. Anything but success with 32 bytes
    // throws, so a caller gets a full 64-character digest or an exception.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha3_256(), nullptr) != 1 ||
        length != SHA3_256_BYTES) {
        throw std::runtime_error("ChainGuard SHA3-256 unavailable");
    }
    return orvane::hex::encodeLower(std::span<const uint8_t>(digest, length));
}

bool isLowerHex64(std::string_view text) noexcept {
    // The length test comes first, so empty text is refused; all_of alone would accept it.
    return text.size() == 64 && std::all_of(text.begin(), text.end(), orvane::hex::isLowerDigit);
}

}  // namespace ChainGuardV1
