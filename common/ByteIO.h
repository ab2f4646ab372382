// Bounds-checked writer and reader of little- and big-endian integers and
// raw byte runs: every encoder and decoder goes through this pair so that no
// format hand-rolls byte order. The reader never reads past its end: a short
// read throws std::runtime_error with the caller's text, so a decoder can
// name the field that was missing.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "crypto/endian.h"

namespace orvane {

class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(size_t reserveBytes) { bytes_.reserve(reserveBytes); }

    template <typename T>
    void writeLE(T value) {
        static_assert(std::is_integral_v<T>);
        uint8_t* target = grow(sizeof(T));
        endian::storeLE(target, value);
    }

    template <typename T>
    void writeBE(T value) {
        static_assert(std::is_integral_v<T>);
        uint8_t* target = grow(sizeof(T));
        endian::storeBE(target, value);
    }

    void writeU8(uint8_t value) { bytes_.push_back(value); }
    void writeBytes(std::span<const uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void writeString(std::string_view text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }

    // A length of type L in the given byte order, then the bytes.
    // Throws std::length_error when the run does not fit in L.
    template <typename L>
    void writePrefixedLE(std::span<const uint8_t> data) {
        writeLE<L>(checkedLength<L>(data.size()));
        writeBytes(data);
    }
    template <typename L>
    void writePrefixedBE(std::span<const uint8_t> data) {
        writeBE<L>(checkedLength<L>(data.size()));
        writeBytes(data);
    }

    [[nodiscard]] size_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] const std::vector<uint8_t>& bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::vector<uint8_t> take() noexcept { return std::move(bytes_); }

private:
    uint8_t* grow(size_t count) {
        const size_t offset = bytes_.size();
        bytes_.resize(offset + count);
        return bytes_.data() + offset;
    }

    template <typename L>
    static L checkedLength(size_t length) {
        if (length > std::numeric_limits<L>::max()) throw std::length_error("Byte run too long for its length prefix");
        return static_cast<L>(length);
    }

    std::vector<uint8_t> bytes_;
};

class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> data) noexcept : data_(data) {}

    [[nodiscard]] size_t position() const noexcept { return position_; }
    [[nodiscard]] size_t remaining() const noexcept { return data_.size() - position_; }
    [[nodiscard]] bool atEnd() const noexcept { return position_ == data_.size(); }

    template <typename T>
    [[nodiscard]] T readLE(std::string_view whatIfShort) {
        static_assert(std::is_integral_v<T>);
        return endian::loadLE<T>(take(sizeof(T), whatIfShort).data());
    }

    template <typename T>
    [[nodiscard]] T readBE(std::string_view whatIfShort) {
        static_assert(std::is_integral_v<T>);
        return endian::loadBE<T>(take(sizeof(T), whatIfShort).data());
    }

    [[nodiscard]] uint8_t readU8(std::string_view whatIfShort) { return take(1, whatIfShort)[0]; }

    // A view of the next count bytes; valid as long as the underlying data.
    [[nodiscard]] std::span<const uint8_t> readBytes(size_t count, std::string_view whatIfShort) {
        return take(count, whatIfShort);
    }

    [[nodiscard]] std::vector<uint8_t> readByteVector(size_t count, std::string_view whatIfShort) {
        const auto run = take(count, whatIfShort);
        return {run.begin(), run.end()};
    }

    [[nodiscard]] std::string readString(size_t count, std::string_view whatIfShort) {
        const auto run = take(count, whatIfShort);
        return {reinterpret_cast<const char*>(run.data()), run.size()};
    }

private:
    std::span<const uint8_t> take(size_t count, std::string_view whatIfShort) {
        if (count > remaining()) throw std::runtime_error(std::string(whatIfShort));
        const auto run = data_.subspan(position_, count);
        position_ += count;
        return run;
    }

    std::span<const uint8_t> data_;
    size_t position_ = 0;
};

}  // namespace orvane
