#include "crypto/hash160.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace orvane {
namespace {

using MdPtr = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;

// One digest of `data` with the named algorithm into `out`, which must hold
// exactly the algorithm's output size.
void digestInto(const char* algorithm, std::span<const uint8_t> data, std::span<uint8_t> out) {
    const MdPtr md(EVP_MD_fetch(nullptr, algorithm, nullptr), &EVP_MD_free);
    if (!md || static_cast<size_t>(EVP_MD_get_size(md.get())) != out.size()) {
        throw std::runtime_error(std::string("HASH160: digest unavailable: ") + algorithm);
    }
    unsigned int written = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &written, md.get(), nullptr) != 1 || written != out.size()) {
        throw std::runtime_error(std::string("HASH160: digest failed: ") + algorithm);
    }
}

}  // namespace

Hash160 hash160(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> sha256{};
    digestInto("SHA256", data, sha256);
    Hash160 result{};
    digestInto("RIPEMD160", sha256, result);
    return result;
}

}  // namespace orvane
