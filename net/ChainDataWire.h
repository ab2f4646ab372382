// The payloads that carry blocks, tip information and announcements between
// full nodes: the tip info with its optional ChainGuard checkpoint, INV and
// GET_DATA, the block requests, the LZ4 block payload and the LZ4 block
// container, and the pieces of a peer list. Pure functions of bytes with no
// locks, sockets or chain state; integers are big-endian. Everything read
// from a peer is checked against its limit and against the bytes that remain
// before anything is reserved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::net {

inline constexpr uint32_t kMaxBlockBytes = 16777216;      // one encoded block
inline constexpr uint32_t kMaxContainerBytes = 33554432;  // one uncompressed block container
inline constexpr uint32_t kMaxContainerBlocks = 256;
inline constexpr int32_t kMaxBatchBlocks = 256;           // blocks served for one batch request
inline constexpr size_t kTipInfoBytes = 70;               // tip info of a real tip
inline constexpr std::string_view kCheckpointTag = "CGAI/1\n";
inline constexpr size_t kMaxCheckpointBytes = 4096;
inline constexpr size_t kInventoryBytes = 65;
inline constexpr size_t kMaxPeerListPieces = 20;

// ---- Tip info -----------------------------------------------------------------
// int32 height, uint16 hash length, the hash bytes. Throws std::length_error
// for a hash longer than 65535 bytes.
[[nodiscard]] std::string serializeLatestBlockInfo(int height, const std::string& hash);

// True for exactly 6 + n bytes with n <= 64 whose height is -1 with no hash
// or at least 0 with 64 lowercase hex characters. The height is stored as
// soon as 6 bytes are there, also when the parse fails later.
[[nodiscard]] bool parseLatestBlockInfo(const std::string& payload, int& height, std::string& hash);

// The tip info followed by the checkpoint tag and the checkpoint when the
// checkpoint is 1 to 4096 bytes long; the tip info alone otherwise.
[[nodiscard]] std::string appendCheckpoint(std::string tipInfo, const std::string& checkpoint);

// A LATEST_BLOCK_INFO_RESPONSE split into its tip info and the checkpoint
// that follows it, if any: one is there when the payload is 78 to 4173 bytes
// long with the tag at offsets 70 to 76.
struct TipReport {
    std::string info;
    std::optional<std::string> checkpoint;
};
[[nodiscard]] TipReport splitTipReport(const std::string& payload);

// ---- INV and GET_DATA -----------------------------------------------------------
// The byte 1 and the hash. Throws std::invalid_argument unless the hash is
// 64 lowercase hex characters.
[[nodiscard]] std::string encodeInventory(const std::string& blockHash);
// The hash of a 65-byte payload opening with 1 and holding lowercase hex; nullopt otherwise.
[[nodiscard]] std::optional<std::string> parseInventory(std::string_view payload);

// ---- Block requests ---------------------------------------------------------------
struct BlockRangeRequest {
    int32_t start = 0;
    std::optional<int32_t> count;  // absent in the 4-byte form
};
[[nodiscard]] std::string encodeBlockRangeRequest(int32_t start, int32_t count);
// A request of exactly 4 or 8 bytes; nullopt for any other length.
[[nodiscard]] std::optional<BlockRangeRequest> parseBlockRangeRequest(std::string_view payload);
// The number of blocks to serve: a count above 256 gives 256, 0 or a
// negative count gives 1, no count gives `adaptiveBatchSize`.
[[nodiscard]] int32_t servedBatchCount(std::optional<int32_t> count, int32_t adaptiveBatchSize);

[[nodiscard]] std::string encodeBlockIndexRequest(int32_t height);
// The height of a request of exactly 4 bytes; nullopt otherwise.
[[nodiscard]] std::optional<int32_t> parseBlockIndexRequest(std::string_view payload);

// ---- LZ4 ---------------------------------------------------------------------------
// An LZ4 block of `raw`; nullopt when the compressor gives less than one byte.
[[nodiscard]] std::optional<std::string> compressLz4(std::string_view raw);
// Whether an LZ4 block of `compressedSize` bytes can give `size` bytes (the
// format's greatest ratio is about 255 to 1).
[[nodiscard]] bool lz4SizeIsPossible(size_t compressedSize, uint32_t size) noexcept;
// Exactly `size` bytes from an LZ4 block. Throws std::runtime_error, before
// allocating, for a size the compressed length cannot produce, and for a
// block that does not decompress to exactly `size` bytes.
[[nodiscard]] std::string decompressLz4Exact(std::string_view compressed, uint32_t size);

// uint32 raw size + compressed bytes: the outer form of every LZ4 payload.
[[nodiscard]] std::string prefixRawSize(uint32_t rawSize, std::string_view compressed);

// ---- Single blocks and block containers ---------------------------------------------
// BLOCK_DATA_LZ4: uint32 raw size + LZ4 of the block bytes. nullopt when the
// block is empty or above 16 MiB, or compression fails.
[[nodiscard]] std::optional<std::string> encodeBlockData(std::string_view rawBlock);
// The block bytes; throws std::runtime_error for a size outside 1..16 MiB or bad LZ4.
[[nodiscard]] std::string decodeBlockData(std::string_view payload);

// Collects blocks into a container (uint32 count + uint32-prefixed blocks)
// that never holds more than 256 blocks or 32 MiB.
class BlockContainerBuilder {
public:
    BlockContainerBuilder();
    // Appends one block; false, with nothing appended, for an empty block, a
    // block above 16 MiB, a 257th block or a container that would pass 32 MiB.
    [[nodiscard]] bool append(std::string_view rawBlock);
    [[nodiscard]] uint32_t count() const noexcept { return count_; }
    // The container with its count written; the builder is spent.
    [[nodiscard]] std::string finish();

private:
    std::string bytes_;
    uint32_t count_ = 0;
};

// uint32 container size + LZ4 of the container; nullopt when compression
// fails or the container is outside 4..32 MiB.
[[nodiscard]] std::optional<std::string> wrapContainer(std::string_view container);
// The uncompressed container of a wrapped payload; throws std::runtime_error
// for a size outside 4..32 MiB or bad LZ4.
[[nodiscard]] std::string unwrapContainer(std::string_view payload);
// The block bytes of each entry, in order; throws std::runtime_error for a
// count above 256, an entry length outside 1..16 MiB or past the end, or
// bytes after the last entry.
[[nodiscard]] std::vector<std::string> decodeBlockContainer(std::string_view container);

// ---- Peer lists ------------------------------------------------------------------
// The non-empty "|"-separated pieces of a PEER_LIST payload, at most the first 20.
[[nodiscard]] std::vector<std::string> peerListPieces(std::string_view payload);

}  // namespace orvane::net
