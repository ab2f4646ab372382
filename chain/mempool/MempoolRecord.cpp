/*
 * Packs transaction encodings into one length-prefixed string and reads them back through a cursor
 * that only moves forward. The reading order is readCount, then readRecord count() times, then
 * finish. Stop at the first fault, since the cursor may already stand past a length field.
 */
#include "chain/mempool/MempoolRecord.h"

#include <span>
#include <stdexcept>

#include "common/ByteIO.h"
#include "crypto/endian.h"

namespace MempoolRecord {

std::string encode(const std::vector<std::string>& encodings) {
    if (encodings.size() > kMaxCount) throw std::length_error("Too many persisted mempool records");
    // Starts with the count's 4 bytes: records of 10 and 20 bytes give 4 + 14 + 24 = 42.
    size_t total = 4;
    for (const std::string& encoding : encodings) {
        if (encoding.empty() || encoding.size() > kMaxRecordBytes) {
            throw std::length_error("Persisted mempool record length out of range");
        }
        total += 4 + encoding.size();
    }
    orvane::ByteWriter out(total);
    out.writeLE<uint32_t>(static_cast<uint32_t>(encodings.size()));
    for (const std::string& encoding : encodings) {
        out.writeLE<uint32_t>(static_cast<uint32_t>(encoding.size()));
        out.writeString(encoding);
    }
    const std::vector<uint8_t>& bytes = out.bytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool Reader::readU32(uint32_t& out) noexcept {
    // The cursor never passes the end, so this subtraction cannot wrap.
    if (value_.size() - position_ < 4) return false;
    out = orvane::endian::loadLE<uint32_t>(reinterpret_cast<const uint8_t*>(value_.data() + position_));
    position_ += 4;
    return true;
}

Fault Reader::readCount() noexcept {
    if (value_.size() > kMaxValueBytes) return Fault::ValueTooLong;
    if (!readU32(count_)) return Fault::NoCount;
    if (count_ > kMaxCount) return Fault::CountTooLarge;
    return Fault::None;
}

Fault Reader::readRecord(uint64_t bytesKept, std::string_view& body) noexcept {
    body = {};
    if (!readU32(lastLength_)) return Fault::NoLength;
    if (lastLength_ == 0 || lastLength_ > kMaxRecordBytes) return Fault::BadLength;
    // The caller keeps the running total; testing it first stops the unsigned subtraction from
    // wrapping once the budget is passed.
    if (bytesKept >= kByteBudget || kByteBudget - bytesKept < lastLength_) return Fault::OverBudget;
    if (value_.size() - position_ < lastLength_) return Fault::NoData;
    // A view into the value, not a copy.
    body = value_.substr(position_, lastLength_);
    position_ += lastLength_;
    return Fault::None;
}

Fault Reader::finish() const noexcept { return position_ == value_.size() ? Fault::None : Fault::TrailingBytes; }

}  // namespace MempoolRecord
