// HASH160: RIPEMD-160 of the SHA-256 digest, the hash that names an address.
// Computed through OpenSSL 3 (RIPEMD-160 is in its default provider from
// 3.0.7 on). Stateless and reentrant; no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane {

inline constexpr size_t kHash160Bytes = 20;
using Hash160 = std::array<uint8_t, kHash160Bytes>;

// RIPEMD-160(SHA-256(data)); the empty input is allowed. Throws
// std::runtime_error when OpenSSL cannot provide or run either digest.
[[nodiscard]] Hash160 hash160(std::span<const uint8_t> data);

}  // namespace orvane
