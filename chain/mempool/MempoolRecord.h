// The persisted mempool's stored value: a little-endian uint32 count, then
// for each transaction, in mempool order, a uint32 length and that many
// bytes of its encoding; nothing follows the last record. Pure functions of
// bytes with no lock or store inside. The value comes back from disk after
// a crash or a foreign write, so the reader treats it as hostile: the whole
// size, the count and every length are checked against their limits and
// against the bytes that remain before anything is reserved or read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace MempoolRecord {

inline constexpr uint32_t kMaxCount = 5000;
inline constexpr uint32_t kMaxRecordBytes = 10485760;
// Bytes of transaction encodings a reloaded mempool may hold (64 MiB).
inline constexpr uint64_t kByteBudget = 67108864;
// The count, a length per record and the whole budget of bodies.
inline constexpr uint64_t kMaxValueBytes = 4 + uint64_t{kMaxCount} * 4 + kByteBudget;
static_assert(kMaxValueBytes == 67128868);

// The value holding these encodings in this order. Throws
// std::length_error for more than kMaxCount records, an empty record or one
// longer than kMaxRecordBytes: the reader would refuse such a value.
[[nodiscard]] std::string encode(const std::vector<std::string>& encodings);

// Why a value cannot be read on.
enum class Fault {
    None,
    ValueTooLong,   // more than kMaxValueBytes
    NoCount,        // fewer than 4 bytes
    CountTooLarge,  // above kMaxCount
    NoLength,       // a record's length is cut off
    BadLength,      // 0 or above kMaxRecordBytes
    OverBudget,     // the record does not fit in what is left of kByteBudget
    NoData,         // a record's body is cut off
    TrailingBytes,  // bytes after the last record
};

// Reads a value record by record; holds a view, so the value must outlive it.
class Reader {
public:
    explicit Reader(std::string_view value) noexcept : value_(value) {}

    // Checks the whole size and reads the count; call once, first.
    [[nodiscard]] Fault readCount() noexcept;
    [[nodiscard]] uint32_t count() const noexcept { return count_; }

    // The next record's body, when its length is 1 to kMaxRecordBytes, fits in
    // the budget left after `bytesKept` and is wholly present.
    [[nodiscard]] Fault readRecord(uint64_t bytesKept, std::string_view& body) noexcept;
    // The length field of the record read last (the bad one after BadLength).
    [[nodiscard]] uint32_t lastLength() const noexcept { return lastLength_; }

    // TrailingBytes when anything follows the records read so far.
    [[nodiscard]] Fault finish() const noexcept;

private:
    [[nodiscard]] bool readU32(uint32_t& out) noexcept;

    std::string_view value_;
    size_t position_ = 0;
    uint32_t count_ = 0;
    uint32_t lastLength_ = 0;
};

}  // namespace MempoolRecord
