/*
 * Checks and reads a history request, and serialises both answer layouts through a ByteWriter. The
 * two encoders share writeHead for the opening and writeShortText for variable text; the extended
 * one puts the next offset and tip hash between head and records. Records carry no tags or total
 * length, so a reader finds the next one only by walking the fields in this order. No state is
 * kept between calls.
 */
#include "net/wire/AddressHistoryWire.h"

#include <algorithm>
#include <span>

#include "common/ByteIO.h"
#include "crypto/endian.h"

namespace orvane::net {

namespace {

constexpr size_t kAddressLength = 40;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

// The count must equal the number of records that follow; the page limit is not applied here.
void writeHead(ByteWriter& out, uint32_t tipHeight, size_t count) {
    out.writeString("ORHX");
    out.writeBE<uint16_t>(1);
    out.writeBE<uint32_t>(tipHeight);
    out.writeBE<uint32_t>(static_cast<uint32_t>(count));
}

// A length (at most 256) and that many leading bytes of the text.
void writeShortText(ByteWriter& out, const std::string& text) {
    // The cap also keeps the length within its 16-bit field: a 300-byte memo travels as length 256
    // and its first 256 bytes.
    const size_t length = std::min(text.size(), kHistoryMaxTextBytes);
    out.writeBE<uint16_t>(static_cast<uint16_t>(length));
    out.writeString(std::string_view(text).substr(0, length));
}

std::string bytesOf(const ByteWriter& out) { return {out.bytes().begin(), out.bytes().end()}; }

}  // namespace

std::optional<AddressHistoryRequest> parseAddressHistoryRequest(const std::string& payload) {
    // The exact lengths make the later indexing valid: 41 bytes include the form byte at index 40,
    // and 45 add the offset at 41 to 44.
    if (payload.size() != kAddressLength && payload.size() != kAddressLength + 1 &&
        payload.size() != kAddressLength + 5) {
        return std::nullopt;
    }
    AddressHistoryRequest request;
    request.address = payload.substr(0, kAddressLength);
    if (!std::all_of(request.address.begin(), request.address.end(), isHexDigit)) return std::nullopt;
    // Folded to lower case so that both spellings of an address give the same string; the digits
    // were checked first.
    std::transform(request.address.begin(), request.address.end(), request.address.begin(), lower);
    if (payload.size() == kAddressLength) return request;
    if (static_cast<uint8_t>(payload[kAddressLength]) != 1) return std::nullopt;
    request.extended = true;
    if (payload.size() == kAddressLength + 5) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
        // Big-endian, so bytes 00 00 03 E8 give 1000. The value is not range-checked here.
        request.offset = endian::loadBE<uint32_t>(bytes + kAddressLength + 1);
    }
    return request;
}

std::string encodeLegacyHistory(uint32_t tipHeight, const std::vector<LegacyHistoryRecord>& records) {
    ByteWriter out;
    writeHead(out, tipHeight, records.size());
    for (const LegacyHistoryRecord& record : records) {
        // Each legacy record takes 55 bytes plus its memo: 32 + 8 + 4 + 8 + 1, and 2 for the memo
        // length.
        out.writeBytes(record.txid);
        out.writeBE<int64_t>(record.amount);
        out.writeBE<int32_t>(record.height);
        out.writeBE<int64_t>(record.timestamp);
        out.writeU8(record.coinbase ? 1 : 0);
        writeShortText(out, record.memo);
    }
    return bytesOf(out);
}

std::string encodeExtendedHistory(uint32_t tipHeight, uint32_t nextOffset, const std::array<uint8_t, 32>& tipHash,
                                  const std::vector<HistoryRecord>& records) {
    ByteWriter out;
    writeHead(out, tipHeight, records.size());
    out.writeBE<uint32_t>(nextOffset);
    out.writeBytes(tipHash);
    for (const HistoryRecord& record : records) {
        // Each extended record takes 65 bytes plus its two texts, which each bring their own
        // 2-byte length.
        out.writeBytes(record.txid);
        out.writeBE<int64_t>(record.amount);
        out.writeBE<int64_t>(record.fee);
        out.writeBE<int32_t>(record.height);
        out.writeBE<int64_t>(record.timestamp);
        out.writeU8(static_cast<uint8_t>(record.direction));
        writeShortText(out, record.counterparty);
        writeShortText(out, record.memo);
    }
    return bytesOf(out);
}

}  // namespace orvane::net
