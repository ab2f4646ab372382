// What the objects decoded from a block's encoding hold on the heap, charged
// while the decoder builds them and before each allocation, so that a
// caller that decodes bytes a peer sent can bound and pay for what the
// decoding makes. The decoder reads the lengths and counts it is about to
// allocate for, charges them here, and stops with an error the moment a
// charge is refused. One meter serves one decoding on one thread; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

// Most objects a block is decoded into hold little more than their bytes:
// every transaction of a valid block carries a 64-hex id, every input a
// 64-hex previous id, every output a 40-hex address and every witness a key
// and two signatures, so valid blocks decode to less than twice their
// encoding (at most about 1.7 times, for a block of many-output
// transactions). Empty ids, addresses and witnesses cost an object of 40 to
// 144 bytes for 8 to 18 bytes of encoding; a block made of them can only be
// invalid, and its decoding stops at this ceiling.
inline constexpr uint64_t kParsedBytesPerEncodedByte = 2;
// The block record itself and its fixed fields, whatever its size.
inline constexpr uint64_t kParsedBytesAllowance = 65536;

// The most heap the objects decoded from `encodedBytes` bytes may hold.
[[nodiscard]] constexpr uint64_t parsedCostCeiling(size_t encodedBytes) noexcept {
    return kParsedBytesPerEncodedByte * static_cast<uint64_t>(encodedBytes) + kParsedBytesAllowance;
}

// The heap a std::string of `length` characters takes beyond its object:
// none while it fits the string's own small buffer.
[[nodiscard]] constexpr uint64_t stringHeapBytes(size_t length) noexcept {
    constexpr size_t kInlineCapacity = 15;
    return length > kInlineCapacity ? static_cast<uint64_t>(length) + 1 : 0;
}

// The room for a decoding was not granted: the caller's budget is full, which
// says nothing about the block.
class ParsedCostRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ParsedBlockCost {
public:
    // Asked for more room before a charge would pass what was granted so
    // far; true when it grants `bytes` more.
    using Grant = std::function<bool(uint64_t bytes)>;

    // At most `ceiling` bytes in all, taken from `grant` in steps of `step`
    // bytes (or what is left below the ceiling).
    ParsedBlockCost(uint64_t ceiling, Grant grant, uint64_t step = 1048576)
        : ceiling_(ceiling), step_(step), grant_(std::move(grant)) {}
    // No ceiling and nothing to pay: the decoding of the node's own store.
    ParsedBlockCost() = default;

    // Counts `bytes` about to be allocated. Throws std::runtime_error
    // ("ATTACK_DETECTED: ...") above the ceiling, and ParsedCostRefused when
    // the grant refuses; nothing is counted then.
    void charge(uint64_t bytes);

    [[nodiscard]] uint64_t charged() const noexcept { return charged_; }
    [[nodiscard]] uint64_t granted() const noexcept { return granted_; }

private:
    uint64_t ceiling_ = UINT64_MAX;
    uint64_t step_ = 0;
    Grant grant_;
    uint64_t charged_ = 0;
    uint64_t granted_ = 0;
};
