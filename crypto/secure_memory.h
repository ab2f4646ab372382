// Wiping of secrets: an allocator that overwrites memory before releasing it
// (so a SecureBytes vector wipes itself on every path, including growth and
// destruction), a fixed-size buffer that wipes itself, and explicit wipes of
// ordinary strings and buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/crypto.h>

namespace orvane {

template <typename T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(size_t count) { return std::allocator<T>{}.allocate(count); }
    void deallocate(T* pointer, size_t count) noexcept {
        OPENSSL_cleanse(pointer, count * sizeof(T));
        std::allocator<T>{}.deallocate(pointer, count);
    }

    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A fixed-size secret buffer (a key, a checksum of secret bytes) that wipes
// itself when its scope ends, normally or by an exception, so no exit can
// forget it.
template <size_t Size>
struct WipedArray {
    std::array<uint8_t, Size> bytes{};
    WipedArray() = default;
    WipedArray(const WipedArray&) = delete;
    WipedArray& operator=(const WipedArray&) = delete;
    ~WipedArray() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Overwrites the whole capacity of the string (including a short string's
// inline buffer) and empties it.
inline void secureWipe(std::string& text) noexcept {
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

// Overwrites the whole capacity of the vector and empties it.
template <typename A>
inline void secureWipe(std::vector<uint8_t, A>& bytes) noexcept {
    OPENSSL_cleanse(bytes.data(), bytes.capacity());
    bytes.clear();
}

}  // namespace orvane
