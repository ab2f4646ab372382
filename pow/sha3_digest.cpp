/*
 * Computes SHA3-256 digests and their lowercase hex form; the vector and text variants go through
 * the span version, so equal bytes give equal digests whichever is called.
 */
#include "pow/sha3_digest.h"

#include <cstring>

#include "crypto/hex.h"
#include "crypto/sha3.h"

namespace PoWOrV {

Hash32 finalHashSHA3(std::span<const uint8_t> data) noexcept {
    Sha3Context context;
    sha3_Init256(&context);
    sha3_Update(&context, data.data(), data.size());
    Hash32 digest;
    std::memcpy(digest.data(), sha3_Finalize(&context), digest.size());
    return digest;
}

Hash32 finalHashSHA3(const std::vector<uint8_t>& data) {
    return finalHashSHA3(std::span<const uint8_t>(data));
}

std::string hashToHex(const Hash32& hash) { return orvane::hex::encodeLower(hash); }

// The view's length decides what is hashed, so embedded NULs count.
std::string sha3Hex(std::string_view text) {
    return hashToHex(finalHashSHA3(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

}  // namespace PoWOrV
