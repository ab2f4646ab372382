/*
 * Converts the light-client requests and answers between structs and payload strings, one encoder
 * and one reader per message. Answer encoders fill a ByteWriter and hand it to wirePayload;
 * decoders wrap the payload with wireBytes and read the fields in exactly the order they were
 * written, so each pair has to change together. Malformed requests come back as nullopt, while
 * malformed answers throw std::runtime_error. The readers check shape only: whether a hash, height
 * or proof is true is left to the caller. No state is kept between calls.
 */
#include "net/wire/LightClientWire.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/ByteIO.h"
#include "crypto/hex.h"
#include "net/wire/WireBytes.h"

namespace orvane::net {

namespace {

constexpr std::string_view kHeadersTag = "OHDR";
constexpr std::string_view kMempoolStateTag = "OMAS";
constexpr std::string_view kTxStatusTag = "ORTS";
// Shared by the three tagged answers, so raising it makes readTagAndVersion refuse all three older
// layouts at once. The Merkle proof carries neither tag nor version.
constexpr uint16_t kVersion = 1;
constexpr size_t kAddressChars = 40;
// Two hex digits for each of the 32 bytes of an id.
constexpr size_t kIdChars = 64;

// Fixed parts of the entries, used to bound counts by the bytes that remain.
constexpr size_t kHeaderEntryFixedBytes = 4 + 8 + 32;
// The smallest step is a 2-byte length of zero, no sibling text and the side byte.
constexpr size_t kMerkleStepMinBytes = 2 + 1;
constexpr uint64_t kReservedInputBytes = 32 + 4;
// 44 bytes; the Classified form adds one flag byte per entry, which the code using this constant
// accounts for.
constexpr uint64_t kPendingOutputBytes = 32 + 4 + 8;

void writeTagAndVersion(ByteWriter& out, std::string_view tag) {
    out.writeString(tag);
    out.writeBE<uint16_t>(kVersion);
}

// The version is read only once the tag has matched, and both mismatches raise the same message.
void readTagAndVersion(ByteReader& in, std::string_view tag, const char* what) {
    if (in.readString(tag.size(), what) != tag || in.readBE<uint16_t>(what) != kVersion) {
        throw std::runtime_error(what);
    }
}

// Called after the last field, so a payload that is longer than its counts imply is refused rather
// than partly read.
void requireEnd(const ByteReader& in, const char* what) {
    if (!in.atEnd()) throw std::runtime_error(what);
}

Hash32 readHash(ByteReader& in, std::string_view whatIfShort) {
    Hash32 hash{};
    const auto bytes = in.readBytes(hash.size(), whatIfShort);
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    return hash;
}

}  // namespace

std::optional<Hash32> decodeHash32(const std::string& text) {
    // Fixing the length at 64 first keeps the index 2 * i + 1 below at 63 or less.
    if (text.size() != 2 * sizeof(Hash32)) return std::nullopt;
    Hash32 hash{};
    for (size_t i = 0; i < hash.size(); ++i) {
        const int high = orvane::hex::digitValue(text[2 * i]);
        const int low = orvane::hex::digitValue(text[2 * i + 1]);
        // A negative value marks a character that is not a hex digit and must be caught before the
        // shift. For valid text such as "a7", 10 << 4 | 7 gives 167.
        if (high < 0 || low < 0) return std::nullopt;
        hash[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return hash;
}

// ---- Headers ----------------------------------------------------------------------

std::string encodeHeadersRequest(int32_t start, uint32_t count) {
    ByteWriter out(8);
    out.writeBE<int32_t>(start);
    out.writeBE<uint32_t>(count);
    return wirePayload(out);
}

std::optional<HeadersRequest> parseHeadersRequest(std::string_view payload) {
    if (payload.size() != 8) return std::nullopt;
    ByteReader in(wireBytes(payload));
    HeadersRequest request;
    request.start = in.readBE<int32_t>("header start");
    request.count = in.readBE<uint32_t>("header count");
    // Only the start is range-checked. The count passes through as sent, even 0 or more than
    // kMaxHeadersPerAnswer, so the caller has to cap it before building an answer.
    if (request.start < 0) return std::nullopt;
    return request;
}

std::string encodeHeaders(const std::vector<HeaderEntry>& entries) {
    // This limit of 2000 also guarantees that the count fits the 16-bit field it is cast to below.
    if (entries.size() > kMaxHeadersPerAnswer) throw std::length_error("Too many headers for one answer");
    // Eight bytes cover tag, version and count; the rest is an estimate per entry, since header
    // lengths vary.
    ByteWriter out(8 + entries.size() * (kHeaderEntryFixedBytes + 164));
    writeTagAndVersion(out, kHeadersTag);
    out.writeBE<uint16_t>(static_cast<uint16_t>(entries.size()));
    for (const HeaderEntry& entry : entries) {
        if (entry.powHeader.size() > kMaxPowHeaderBytes) throw std::length_error("Proof-of-work header too long");
        // Length prefix, nonce and hash are the 4 + 8 + 32 bytes counted by
        // kHeaderEntryFixedBytes. A change here must be repeated there and in decodeHeaders.
        out.writePrefixedBE<uint32_t>(entry.powHeader);
        out.writeBE<uint64_t>(entry.nonce);
        out.writeBytes(entry.hash);
    }
    return wirePayload(out);
}

std::vector<HeaderEntry> decodeHeaders(std::string_view payload) {
    constexpr const char* truncated = "Truncated headers answer";
    ByteReader in(wireBytes(payload));
    readTagAndVersion(in, kHeadersTag, "Invalid headers answer tag or version");
    const uint16_t count = in.readBE<uint16_t>(truncated);
    if (count > kMaxHeadersPerAnswer) throw std::runtime_error("Too many headers in answer");
    // Even an entry with an empty header takes 44 bytes, so 100 remaining bytes can hold at most 2
    // entries and a count of 3 fails here, before reserve.
    if (count > in.remaining() / kHeaderEntryFixedBytes) throw std::runtime_error(truncated);
    std::vector<HeaderEntry> entries;
    entries.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        HeaderEntry entry;
        const uint32_t length = in.readBE<uint32_t>(truncated);
        // The length comes from the sender, so it is limited before that many bytes are requested.
        if (length > kMaxPowHeaderBytes) throw std::runtime_error("Proof-of-work header too long");
        entry.powHeader = in.readByteVector(length, truncated);
        entry.nonce = in.readBE<uint64_t>(truncated);
        entry.hash = readHash(in, truncated);
        entries.push_back(std::move(entry));
    }
    requireEnd(in, "Trailing bytes after headers");
    return entries;
}

// ---- Merkle proofs --------------------------------------------------------------------

std::string encodeMerkleProofRequest(const std::string& txid, const std::string& blockHash) {
    // There is no separator: the parser cuts after 64 characters, so both texts must be exactly 64
    // long. Lengths of 63 and 65 would still total 128 and be split in the wrong place.
    return txid + blockHash;
}

std::optional<MerkleProofRequest> parseMerkleProofRequest(std::string_view payload) {
    if (payload.size() != 2 * kIdChars) return std::nullopt;
    return MerkleProofRequest{std::string(payload.substr(0, kIdChars)), std::string(payload.substr(kIdChars))};
}

std::string encodeMerkleProof(const MerkleProofAnswer& proof) {
    // Step counts travel in 16 bits; without this check the cast below would silently drop the
    // high bits.
    if (proof.steps.size() > std::numeric_limits<uint16_t>::max()) {
        throw std::length_error("Too many Merkle proof steps");
    }
    ByteWriter out;
    out.writeLE<int32_t>(proof.height);
    out.writePrefixedLE<uint16_t>(wireBytes(proof.merkleRoot));
    out.writeLE<uint16_t>(static_cast<uint16_t>(proof.steps.size()));
    for (const auto& [sibling, onLeft] : proof.steps) {
        out.writePrefixedLE<uint16_t>(wireBytes(sibling));
        out.writeU8(onLeft ? 1 : 0);
    }
    return wirePayload(out);
}

MerkleProofAnswer decodeMerkleProof(std::string_view payload) {
    constexpr const char* truncated = "Truncated Merkle proof";
    ByteReader in(wireBytes(payload));
    MerkleProofAnswer proof;
    proof.height = in.readLE<int32_t>(truncated);
    // The inner call runs first, so the 16-bit length is consumed before the text it measures.
    proof.merkleRoot = in.readString(in.readLE<uint16_t>(truncated), truncated);
    const uint16_t count = in.readLE<uint16_t>(truncated);
    // With at least 3 bytes per step, 10 remaining bytes allow a count of at most 3.
    if (count > in.remaining() / kMerkleStepMinBytes) throw std::runtime_error(truncated);
    proof.steps.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
        std::string sibling = in.readString(in.readLE<uint16_t>(truncated), truncated);
        const uint8_t side = in.readU8(truncated);
        // Accepting only 0 and 1 leaves each side a single encoding.
        if (side > 1) throw std::runtime_error("Invalid Merkle proof side flag");
        proof.steps.emplace_back(std::move(sibling), side == 1);
    }
    requireEnd(in, "Trailing bytes after Merkle proof");
    return proof;
}

// ---- Mempool state of one address --------------------------------------------------------

std::string encodeMempoolStateRequest(const std::string& address, MempoolStateForm form) {
    std::string payload = address;
    // Plain is expressed by leaving the form byte out, so the request is 40 characters long for
    // Plain and 41 for the other forms.
    if (form != MempoolStateForm::Plain) payload.push_back(static_cast<char>(form));
    return payload;
}

std::optional<MempoolStateRequest> parseMempoolStateRequest(std::string_view payload) {
    MempoolStateRequest request;
    if (payload.size() == kAddressChars + 1) {
        const auto form = static_cast<uint8_t>(payload.back());
        // A form byte of 0 is refused too, because Plain already has its own shorter spelling.
        if (form != 1 && form != 2) return std::nullopt;
        request.form = static_cast<MempoolStateForm>(form);
    } else if (payload.size() != kAddressChars) {
        return std::nullopt;
    }
    const std::string_view address = payload.substr(0, kAddressChars);
    // Uppercase digits are refused here, unlike in parseTxStatusRequest.
    if (!std::all_of(address.begin(), address.end(), orvane::hex::isLowerDigit)) return std::nullopt;
    request.address = std::string(address);
    return request;
}

uint64_t mempoolStatePayloadBytes(MempoolStateForm form, uint64_t reserved, uint64_t pending) {
    // Far above any real state and far below an overflow of the sums below.
    constexpr uint64_t saturated = uint64_t{1} << 48;
    // With both counts capped at 2^48, the sum stays below 2^55 even at 36 and 45 bytes per entry.
    reserved = std::min(reserved, saturated);
    pending = std::min(pending, saturated);
    // Six bytes of tag and version, 16 for the two amounts and 4 for the reserved count. A
    // Classified answer with 2 reserved and 3 pending entries takes 26 + 72, then 36 for the tip,
    // then 4 + 3 * 45, or 273 bytes in all.
    uint64_t bytes = 6 + 16 + 4 + reserved * kReservedInputBytes;
    if (form == MempoolStateForm::Classified) bytes += 4 + 32;
    if (form != MempoolStateForm::Plain) {
        bytes += 4 + pending * (kPendingOutputBytes + (form == MempoolStateForm::Classified ? 1 : 0));
    }
    return bytes;
}

std::string encodeMempoolState(MempoolStateForm form, const MempoolStateAnswer& state) {
    // The size formula must mirror the writes below; a field added to one and not the other would
    // make this limit check wrong. In Plain form the pending entries are neither counted nor
    // written.
    const uint64_t bytes = mempoolStatePayloadBytes(form, state.reserved.size(), state.pending.size());
    if (bytes > kMaxMempoolStateBytes) throw std::length_error("mempool address state exceeds transport limit");
    ByteWriter out(static_cast<size_t>(bytes));
    writeTagAndVersion(out, kMempoolStateTag);
    // The tip goes ahead of the amounts, so the later fields sit 36 bytes further on than in the
    // other forms.
    if (form == MempoolStateForm::Classified) {
        out.writeBE<int32_t>(state.tipHeight);
        out.writeBytes(state.tipHash);
    }
    out.writeBE<int64_t>(state.pendingOutgoing);
    out.writeBE<int64_t>(state.pendingIncoming);
    out.writeBE<uint32_t>(static_cast<uint32_t>(state.reserved.size()));
    for (const ReservedInput& input : state.reserved) {
        out.writeBytes(input.txid);
        out.writeBE<uint32_t>(input.outputIndex);
    }
    if (form != MempoolStateForm::Plain) {
        out.writeBE<uint32_t>(static_cast<uint32_t>(state.pending.size()));
        for (const PendingOutput& output : state.pending) {
            out.writeBytes(output.txid);
            out.writeBE<uint32_t>(output.outputIndex);
            out.writeBE<int64_t>(output.amount);
            if (form == MempoolStateForm::Classified) out.writeU8(output.flag);
        }
    }
    return wirePayload(out);
}

// The payload does not say which form it has, so the caller must pass the form it requested;
// another one would read fields at the wrong offsets. Fields outside the form keep their defaults.
MempoolStateAnswer decodeMempoolState(std::string_view payload, MempoolStateForm form) {
    constexpr const char* truncated = "Truncated mempool address state";
    ByteReader in(wireBytes(payload));
    readTagAndVersion(in, kMempoolStateTag, "Invalid mempool address state tag or version");
    MempoolStateAnswer state;
    if (form == MempoolStateForm::Classified) {
        state.tipHeight = in.readBE<int32_t>(truncated);
        state.tipHash = readHash(in, truncated);
    }
    state.pendingOutgoing = in.readBE<int64_t>(truncated);
    state.pendingIncoming = in.readBE<int64_t>(truncated);
    const uint32_t reserved = in.readBE<uint32_t>(truncated);
    // Dividing the remaining bytes bounds the count before reserve: 71 bytes left hold one 36-byte
    // input, not two.
    if (reserved > in.remaining() / kReservedInputBytes) throw std::runtime_error(truncated);
    state.reserved.reserve(reserved);
    for (uint32_t i = 0; i < reserved; ++i) {
        ReservedInput input;
        input.txid = readHash(in, truncated);
        input.outputIndex = in.readBE<uint32_t>(truncated);
        state.reserved.push_back(input);
    }
    if (form != MempoolStateForm::Plain) {
        // 44 bytes per output, or 45 with the flag, matching what encodeMempoolState writes.
        const uint64_t entryBytes = kPendingOutputBytes + (form == MempoolStateForm::Classified ? 1 : 0);
        const uint32_t pending = in.readBE<uint32_t>(truncated);
        if (pending > in.remaining() / entryBytes) throw std::runtime_error(truncated);
        state.pending.reserve(pending);
        for (uint32_t i = 0; i < pending; ++i) {
            PendingOutput output;
            output.txid = readHash(in, truncated);
            output.outputIndex = in.readBE<uint32_t>(truncated);
            output.amount = in.readBE<int64_t>(truncated);
            // The flag is kept as received, with no check of its value.
            if (form == MempoolStateForm::Classified) output.flag = in.readU8(truncated);
            state.pending.push_back(output);
        }
    }
    requireEnd(in, "Trailing bytes after mempool address state");
    return state;
}

// ---- Transaction status ----------------------------------------------------------------------

std::string encodeTxStatusRequest(const std::string& txid) { return txid; }

std::optional<std::string> parseTxStatusRequest(std::string_view payload) {
    if (payload.size() != kIdChars) return std::nullopt;
    if (!std::all_of(payload.begin(), payload.end(), [](char c) { return orvane::hex::digitValue(c) >= 0; })) {
        return std::nullopt;
    }
    // The text keeps the letter case it arrived in, so callers that compare ids as strings need to
    // normalize it.
    return std::string(payload);
}

std::string encodeTxStatus(const TxStatusAnswer& status) {
    ByteWriter out(kTxStatusBytes);
    writeTagAndVersion(out, kTxStatusTag);
    out.writeU8(status.found ? 1 : 0);
    // Heights and hash are written even when found is false, which keeps the length fixed at 4 + 2
    // + 1 + 4 + 4 + 32 = 47.
    out.writeBE<int32_t>(status.blockHeight);
    out.writeBE<int32_t>(status.tipHeight);
    out.writeBytes(status.blockHash);
    return wirePayload(out);
}

TxStatusAnswer decodeTxStatus(std::string_view payload) {
    constexpr const char* invalid = "Invalid transaction status answer";
    // The exact length is tested up front, and the fields below use up all 47 bytes, so no
    // requireEnd is needed.
    if (payload.size() != kTxStatusBytes) throw std::runtime_error(invalid);
    ByteReader in(wireBytes(payload));
    readTagAndVersion(in, kTxStatusTag, invalid);
    TxStatusAnswer status;
    const uint8_t found = in.readU8(invalid);
    if (found > 1) throw std::runtime_error(invalid);
    status.found = found == 1;
    status.blockHeight = in.readBE<int32_t>(invalid);
    status.tipHeight = in.readBE<int32_t>(invalid);
    status.blockHash = readHash(in, invalid);
    return status;
}

}  // namespace orvane::net
