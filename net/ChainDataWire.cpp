/*
 * Encodes and decodes the payloads in which nodes exchange tips, block announcements, block
 * requests, blocks and peer lists. Numbers are big-endian, and block data travels as a four-byte
 * raw size followed by LZ4 data. On the sending side BlockContainerBuilder gathers blocks and
 * wrapContainer compresses them; the receiver calls unwrapContainer and then decodeBlockContainer.
 * Sizes from the wire are checked before memory is set aside for them. The request and inventory
 * parsers answer malformed input with nullopt, while the block decoders throw.
 */
#include "net/ChainDataWire.h"

#include <lz4.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/ByteIO.h"
#include "crypto/endian.h"
#include "crypto/hex.h"
#include "net/WireBytes.h"

namespace orvane::net {

namespace {

// Four bytes of height and two of hash length.
constexpr size_t kTipInfoHeadBytes = 6;
constexpr size_t kMaxTipHashBytes = 64;
constexpr uint8_t kInventoryMarker = 1;
// The block count alone: a container without blocks is still valid.
constexpr uint32_t kMinContainerBytes = 4;
// One LZ4 input byte yields at most 255 output bytes (a match-length
// extension byte), so a larger announced size cannot be genuine.
constexpr uint64_t kLz4MaxRatio = 255;
constexpr uint64_t kLz4RatioSlack = 64;

bool isLowerHex(std::string_view text) { return std::all_of(text.begin(), text.end(), orvane::hex::isLowerDigit); }

void appendU32BE(std::string& out, uint32_t value) {
    char bytes[4];
    endian::storeBE(bytes, value);
    out.append(bytes, sizeof bytes);
}

// Empty means that compression failed. A real result holds the four size bytes and at least one
// more, so callers can test for empty.
std::string sizedLz4(uint32_t size, std::string_view raw) {
    const std::optional<std::string> compressed = compressLz4(raw);
    if (!compressed) return {};
    return prefixRawSize(size, *compressed);
}

}  // namespace

// ---- Tip info ---------------------------------------------------------------------

std::string serializeLatestBlockInfo(int height, const std::string& hash) {
    ByteWriter out(kTipInfoHeadBytes + hash.size());
    out.writeBE<int32_t>(height);
    out.writePrefixedBE<uint16_t>(wireBytes(hash));
    return wirePayload(out);
}

// height and hash may already be overwritten when this returns false, so they count only after
// true.
bool parseLatestBlockInfo(const std::string& payload, int& height, std::string& hash) {
    if (payload.size() < kTipInfoHeadBytes) return false;
    ByteReader in(wireBytes(payload));
    height = in.readBE<int32_t>("tip height");
    const uint16_t length = in.readBE<uint16_t>("tip hash length");
    // The size must match exactly: a 64-character hash makes 70 bytes, and one byte more is
    // refused. A report with a checkpoint therefore has to go through splitTipReport first.
    if (length > kMaxTipHashBytes || payload.size() != kTipInfoHeadBytes + length) return false;
    hash = in.readString(length, "tip hash");
    // Height -1 goes only with an empty hash, and a height from 0 up only with a full one.
    if (height == -1) return hash.empty();
    if (height < 0) return false;
    return hash.size() == kMaxTipHashBytes && isLowerHex(hash);
}

// A checkpoint that is empty or too long is left out and the tip info goes out alone, since
// splitTipReport would not split such a report.
std::string appendCheckpoint(std::string tipInfo, const std::string& checkpoint) {
    if (checkpoint.empty() || checkpoint.size() > kMaxCheckpointBytes) return tipInfo;
    tipInfo.append(kCheckpointTag);
    tipInfo += checkpoint;
    return tipInfo;
}

// The tag is looked for at one fixed offset, right after a tip info of full length. A payload that
// does not fit the pattern comes back whole as the tip part, and judging it is left to the tip
// parser.
TipReport splitTipReport(const std::string& payload) {
    constexpr size_t shortest = kTipInfoBytes + kCheckpointTag.size() + 1;
    constexpr size_t longest = kTipInfoBytes + kCheckpointTag.size() + kMaxCheckpointBytes;
    if (payload.size() < shortest || payload.size() > longest ||
        std::string_view(payload).substr(kTipInfoBytes, kCheckpointTag.size()) != kCheckpointTag) {
        return {payload, std::nullopt};
    }
    return {payload.substr(0, kTipInfoBytes), payload.substr(kTipInfoBytes + kCheckpointTag.size())};
}

// ---- INV and GET_DATA ---------------------------------------------------------------

std::string encodeInventory(const std::string& blockHash) {
    // Throws because the hash comes from the caller; parseInventory, which reads received bytes,
    // returns nullopt instead.
    if (blockHash.size() != kInventoryBytes - 1 || !isLowerHex(blockHash)) {
        throw std::invalid_argument("An announced block hash must be 64 lowercase hex characters");
    }
    return static_cast<char>(kInventoryMarker) + blockHash;
}

std::optional<std::string> parseInventory(std::string_view payload) {
    // The size test comes first, so that payload[0] exists when it is read.
    if (payload.size() != kInventoryBytes || static_cast<uint8_t>(payload[0]) != kInventoryMarker) return std::nullopt;
    const std::string_view hash = payload.substr(1);
    if (!isLowerHex(hash)) return std::nullopt;
    return std::string(hash);
}

// ---- Block requests -------------------------------------------------------------------

std::string encodeBlockRangeRequest(int32_t start, int32_t count) {
    ByteWriter out(8);
    out.writeBE<int32_t>(start);
    out.writeBE<int32_t>(count);
    return wirePayload(out);
}

std::optional<BlockRangeRequest> parseBlockRangeRequest(std::string_view payload) {
    // The short form carries the start height alone and leaves count as it was constructed. In the
    // long form 00 00 00 0a 00 00 00 05 asks for 5 blocks from height 10. Neither number is
    // checked for range here: a negative start passes.
    if (payload.size() != 4 && payload.size() != 8) return std::nullopt;
    ByteReader in(wireBytes(payload));
    BlockRangeRequest request;
    request.start = in.readBE<int32_t>("start height");
    if (!in.atEnd()) request.count = in.readBE<int32_t>("block count");
    return request;
}

// A requested count of 0 or -5 becomes 1, and one above kMaxBatchBlocks becomes that limit.
// Without a count the adaptive size is returned as given, unclamped.
int32_t servedBatchCount(std::optional<int32_t> count, int32_t adaptiveBatchSize) {
    if (!count) return adaptiveBatchSize;
    return std::clamp(*count, 1, kMaxBatchBlocks);
}

std::string encodeBlockIndexRequest(int32_t height) {
    ByteWriter out(4);
    out.writeBE<int32_t>(height);
    return wirePayload(out);
}

std::optional<int32_t> parseBlockIndexRequest(std::string_view payload) {
    if (payload.size() != 4) return std::nullopt;
    ByteReader in(wireBytes(payload));
    return in.readBE<int32_t>("height");
}

// ---- LZ4 ---------------------------------------------------------------------------------

std::optional<std::string> compressLz4(std::string_view raw) {
    // LZ4 takes its sizes as int, so the limit must be tested before the cast below.
    if (raw.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return std::nullopt;
    const int rawSize = static_cast<int>(raw.size());
    // With LZ4_compressBound bytes of room, even data that does not shrink fits; the string is cut
    // to the written length afterwards.
    std::string compressed(static_cast<size_t>(LZ4_compressBound(rawSize)), '\0');
    const int written =
        LZ4_compress_default(raw.data(), compressed.data(), rawSize, static_cast<int>(compressed.size()));
    if (written < 1) return std::nullopt;
    compressed.resize(static_cast<size_t>(written));
    return compressed;
}

// Ten compressed bytes allow a raw size of up to 10 * 255 + 64 = 2614. The product is taken in 64
// bits so that it cannot wrap, and both sizes must fit the int that LZ4 takes.
bool lz4SizeIsPossible(size_t compressedSize, uint32_t size) noexcept {
    return compressedSize > 0 && compressedSize <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
           size <= static_cast<uint64_t>(compressedSize) * kLz4MaxRatio + kLz4RatioSlack &&
           size <= static_cast<uint32_t>(std::numeric_limits<int>::max());
}

std::string decompressLz4Exact(std::string_view compressed, uint32_t size) {
    // Must precede the allocation: the announced size decides how much memory is taken, and a few
    // bytes could otherwise claim a huge buffer.
    if (!lz4SizeIsPossible(compressed.size(), size)) {
        throw std::runtime_error("Announced size cannot come from the compressed data");
    }
    std::string raw(size, '\0');
    const int produced = LZ4_decompress_safe(compressed.data(), raw.data(), static_cast<int>(compressed.size()),
                                             static_cast<int>(size));
    // Too little output is refused as well, since the rest of the buffer would be zero bytes
    // passed off as block data.
    if (produced < 0 || static_cast<uint32_t>(produced) != size) {
        throw std::runtime_error("LZ4 decompression failed or size mismatch");
    }
    return raw;
}

std::string prefixRawSize(uint32_t rawSize, std::string_view compressed) {
    std::string payload;
    payload.reserve(4 + compressed.size());
    appendU32BE(payload, rawSize);
    payload += compressed;
    return payload;
}

// ---- Single blocks and block containers -------------------------------------------------

std::optional<std::string> encodeBlockData(std::string_view rawBlock) {
    // The upper limit also keeps the cast to 32 bits below from cutting the size.
    if (rawBlock.empty() || rawBlock.size() > kMaxBlockBytes) return std::nullopt;
    std::string payload = sizedLz4(static_cast<uint32_t>(rawBlock.size()), rawBlock);
    if (payload.empty()) return std::nullopt;
    return payload;
}

std::string decodeBlockData(std::string_view payload) {
    ByteReader in(wireBytes(payload));
    const uint32_t size = in.readBE<uint32_t>("Block payload too short");
    // This limit is tighter than the LZ4 one and is applied before anything is unpacked.
    if (size == 0 || size > kMaxBlockBytes) throw std::runtime_error("Invalid block size in block payload");
    return decompressLz4Exact(payload.substr(4), size);
}

// Holds the place of the block count, which is known only in finish.
BlockContainerBuilder::BlockContainerBuilder() { appendU32BE(bytes_, 0); }

// A refused block changes nothing, so the caller can finish with the blocks that fitted. bytes_
// already includes the count field, so the size limit covers the whole container: two blocks of
// 100 bytes make 4 + 2 * (4 + 100) = 212.
bool BlockContainerBuilder::append(std::string_view rawBlock) {
    if (rawBlock.empty() || rawBlock.size() > kMaxBlockBytes || count_ >= kMaxContainerBlocks ||
        bytes_.size() + 4 + rawBlock.size() > kMaxContainerBytes) {
        return false;
    }
    appendU32BE(bytes_, static_cast<uint32_t>(rawBlock.size()));
    bytes_ += rawBlock;
    ++count_;
    return true;
}

// Writes the count over the four bytes set aside by the constructor and moves the buffer out. The
// builder is spent afterwards: it has no count field left to append behind or to fill in.
std::string BlockContainerBuilder::finish() {
    endian::storeBE(bytes_.data(), count_);
    return std::move(bytes_);
}

std::optional<std::string> wrapContainer(std::string_view container) {
    if (container.size() < kMinContainerBytes || container.size() > kMaxContainerBytes) return std::nullopt;
    std::string payload = sizedLz4(static_cast<uint32_t>(container.size()), container);
    if (payload.empty()) return std::nullopt;
    return payload;
}

std::string unwrapContainer(std::string_view payload) {
    ByteReader in(wireBytes(payload));
    const uint32_t size = in.readBE<uint32_t>("Block container payload too short");
    // The same bounds as in wrapContainer, so what that function accepts passes here.
    if (size < kMinContainerBytes || size > kMaxContainerBytes) {
        throw std::runtime_error("Invalid block container size");
    }
    return decompressLz4Exact(payload.substr(4), size);
}

std::vector<std::string> decodeBlockContainer(std::string_view container) {
    ByteReader in(wireBytes(container));
    const uint32_t count = in.readBE<uint32_t>("Block container too short for its count");
    if (count > kMaxContainerBlocks) throw std::runtime_error("Invalid block count in container");
    // Every entry takes at least its length field and one byte.
    if (count > in.remaining() / 5) throw std::runtime_error("Block container too short for its count");
    std::vector<std::string> blocks;
    // The count has passed both checks by now, so the reservation is bounded by the bytes
    // received: 15 remaining bytes allow at most 3 entries.
    blocks.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = in.readBE<uint32_t>("Block container entry truncated");
        if (length == 0 || length > kMaxBlockBytes) throw std::runtime_error("Invalid block size in container");
        blocks.push_back(in.readString(length, "Block container entry truncated"));
    }
    // Bytes after the last entry mean that the count and the content disagree.
    if (!in.atEnd()) throw std::runtime_error("Block container has trailing data");
    return blocks;
}

// ---- Peer lists -------------------------------------------------------------------------

std::vector<std::string> peerListPieces(std::string_view payload) {
    std::vector<std::string> pieces;
    size_t from = 0;
    // Empty pieces are skipped and do not count towards the limit: "a||b" gives "a" and "b". After
    // a closing bar, as in "a|", from equals the size; the search then finds nothing and the loop
    // ends without a piece. Once the limit is reached the rest of the payload is not read.
    while (from <= payload.size() && pieces.size() < kMaxPeerListPieces) {
        const size_t bar = payload.find('|', from);
        const size_t end = bar == std::string_view::npos ? payload.size() : bar;
        if (end > from) pieces.emplace_back(payload.substr(from, end - from));
        if (bar == std::string_view::npos) break;
        from = bar + 1;
    }
    return pieces;
}

}  // namespace orvane::net
