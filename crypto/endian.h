// Little- and big-endian loads and stores of fixed-width integers.
// The one place where byte order is spelled out: the hashes' hot loops use
// these directly, and common/ByteWriter and ByteReader build on them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace orvane::endian {

// Reverses the byte order, so 0x11223344 becomes 0x44332211. Other widths do not compile, which is
// why the loads and stores below skip the call for one-byte types.
template <typename T>
[[nodiscard]] inline T byteSwap(T value) noexcept {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(value));
    else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(value));
    else return static_cast<T>(__builtin_bswap64(value));
}

// memcpy allows a source of any alignment and type, where a pointer cast would not; sizeof(T)
// bytes must be readable. The bytes 01 02 00 00 load as the 32-bit value 0x00000201.
template <typename T>
[[nodiscard]] inline T loadLE(const void* source) noexcept {
    T value;
    std::memcpy(&value, source, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) value = byteSwap(value);
    return value;
}

// The mirror of loadLE: the bytes 01 02 00 00 load as 0x01020000.
template <typename T>
[[nodiscard]] inline T loadBE(const void* source) noexcept {
    T value;
    std::memcpy(&value, source, sizeof(T));
    if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) value = byteSwap(value);
    return value;
}

// The swap changes only the local copy of the value. The target needs sizeof(T) writable bytes but
// no alignment.
template <typename T>
inline void storeLE(void* target, T value) noexcept {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) value = byteSwap(value);
    std::memcpy(target, &value, sizeof(T));
}

// The 32-bit value 1 is stored as 00 00 00 01.
template <typename T>
inline void storeBE(void* target, T value) noexcept {
    if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) value = byteSwap(value);
    std::memcpy(target, &value, sizeof(T));
}

[[nodiscard]] inline uint64_t loadLE64(const void* source) noexcept { return loadLE<uint64_t>(source); }
[[nodiscard]] inline uint32_t loadLE32(const void* source) noexcept { return loadLE<uint32_t>(source); }
// Naming the type fixes the number of bytes written, whatever integer type the caller passes.
inline void storeLE64(void* target, uint64_t value) noexcept { storeLE<uint64_t>(target, value); }
inline void storeLE32(void* target, uint32_t value) noexcept { storeLE<uint32_t>(target, value); }

}  // namespace orvane::endian
