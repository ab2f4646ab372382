// The payloads of the light-client services: header ranges ("OHDR"), Merkle
// proofs (little-endian), the mempool state of one address ("OMAS") and the
// status of one transaction ("ORTS"), with the requests that ask for them.
// Pure functions of bytes with no locks, sockets or chain state. Integers are
// big-endian except in the Merkle proof; hashes and ids travel as 32 raw
// bytes. Every count and length read is checked against its limit and the
// bytes that remain before anything is reserved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::net {

using Hash32 = std::array<uint8_t, 32>;

inline constexpr uint32_t kMaxPowHeaderBytes = 4096;
inline constexpr uint32_t kMaxHeadersPerAnswer = 2000;
inline constexpr uint32_t kMaxMempoolStateBytes = 65536;  // the frame cap of MEMPOOL_ADDRESS_STATE
inline constexpr size_t kTxStatusBytes = 47;

// The 32 bytes of a hash or id text of 64 hex digits (either case); nullopt for any other text.
[[nodiscard]] std::optional<Hash32> decodeHash32(const std::string& text);

// ---- Headers --------------------------------------------------------------------
struct HeadersRequest {
    int32_t start = 0;
    uint32_t count = 0;
};
[[nodiscard]] std::string encodeHeadersRequest(int32_t start, uint32_t count);
// A request of exactly 8 bytes with a start of at least 0; nullopt otherwise.
[[nodiscard]] std::optional<HeadersRequest> parseHeadersRequest(std::string_view payload);

struct HeaderEntry {
    std::vector<uint8_t> powHeader;  // at most 4096 bytes
    uint64_t nonce = 0;
    Hash32 hash{};
    bool operator==(const HeaderEntry&) const = default;
};
// "OHDR", version 1, the count and the entries. Throws std::length_error for
// more than 2000 entries or a header above 4096 bytes.
[[nodiscard]] std::string encodeHeaders(const std::vector<HeaderEntry>& entries);
// Throws std::runtime_error for a wrong tag or version, a count above 2000,
// a header length above 4096, a truncated entry or trailing bytes.
[[nodiscard]] std::vector<HeaderEntry> decodeHeaders(std::string_view payload);

// ---- Merkle proofs ------------------------------------------------------------------
struct MerkleProofRequest {
    std::string txid;       // the first 64 bytes, as sent
    std::string blockHash;  // the last 64 bytes, as sent
};
[[nodiscard]] std::string encodeMerkleProofRequest(const std::string& txid, const std::string& blockHash);
// The two halves of a 128-byte payload; nullopt for any other length.
[[nodiscard]] std::optional<MerkleProofRequest> parseMerkleProofRequest(std::string_view payload);

struct MerkleProofAnswer {
    int32_t height = 0;
    std::string merkleRoot;
    std::vector<std::pair<std::string, bool>> steps;  // sibling text, sibling is on the left; leaf first
    bool operator==(const MerkleProofAnswer&) const = default;
};
// Little-endian throughout. Throws std::length_error for a text or a step
// count that does not fit 16 bits.
[[nodiscard]] std::string encodeMerkleProof(const MerkleProofAnswer& proof);
// Throws std::runtime_error for a truncated proof, a side flag other than 0
// or 1, or trailing bytes.
[[nodiscard]] MerkleProofAnswer decodeMerkleProof(std::string_view payload);

// ---- Mempool state of one address ----------------------------------------------------
enum class MempoolStateForm : uint8_t {
    Plain = 0,       // amounts and reserved inputs
    Outputs = 1,     // and the pending outputs
    Classified = 2,  // and the tip, and a change flag per pending output
};

struct MempoolStateRequest {
    std::string address;  // 40 lowercase hex
    MempoolStateForm form = MempoolStateForm::Plain;
};
[[nodiscard]] std::string encodeMempoolStateRequest(const std::string& address, MempoolStateForm form);
// 40 lowercase hex characters, optionally followed by the form byte 1 or 2; nullopt otherwise.
[[nodiscard]] std::optional<MempoolStateRequest> parseMempoolStateRequest(std::string_view payload);

struct ReservedInput {
    Hash32 txid{};
    uint32_t outputIndex = 0;
    bool operator==(const ReservedInput&) const = default;
};
struct PendingOutput {
    Hash32 txid{};
    uint32_t outputIndex = 0;
    int64_t amount = 0;
    uint8_t flag = 0;  // form 2 only: 2 for a change output, 0 otherwise
    bool operator==(const PendingOutput&) const = default;
};
struct MempoolStateAnswer {
    int32_t tipHeight = 0;  // form 2 only
    Hash32 tipHash{};       // form 2 only
    int64_t pendingOutgoing = 0;
    int64_t pendingIncoming = 0;
    std::vector<ReservedInput> reserved;
    std::vector<PendingOutput> pending;  // forms 1 and 2 only
    bool operator==(const MempoolStateAnswer&) const = default;
};
// The payload length of an answer with these counts, computed without
// building it (no overflow for any count).
[[nodiscard]] uint64_t mempoolStatePayloadBytes(MempoolStateForm form, uint64_t reserved, uint64_t pending);
// "OMAS", version 1 and the parts of the form. Throws std::length_error
// "mempool address state exceeds transport limit" when the payload would
// pass 65536 bytes, checked from the counts before anything is built.
[[nodiscard]] std::string encodeMempoolState(MempoolStateForm form, const MempoolStateAnswer& state);
// Reads an answer to a request of `form`. Throws std::runtime_error for a
// wrong tag or version, counts the bytes cannot hold, truncation or trailing bytes.
[[nodiscard]] MempoolStateAnswer decodeMempoolState(std::string_view payload, MempoolStateForm form);

// ---- Transaction status -----------------------------------------------------------------
[[nodiscard]] std::string encodeTxStatusRequest(const std::string& txid);
// The id of a 64-byte payload of hex digits in either case; nullopt otherwise.
[[nodiscard]] std::optional<std::string> parseTxStatusRequest(std::string_view payload);

struct TxStatusAnswer {
    bool found = false;
    int32_t blockHeight = 0;
    int32_t tipHeight = 0;
    Hash32 blockHash{};
    bool operator==(const TxStatusAnswer&) const = default;
};
// "ORTS", version 1, found, block height, tip height, block hash: 47 bytes.
[[nodiscard]] std::string encodeTxStatus(const TxStatusAnswer& status);
// Throws std::runtime_error unless the payload is 47 bytes with the tag,
// version 1 and a found byte of 0 or 1.
[[nodiscard]] TxStatusAnswer decodeTxStatus(std::string_view payload);

}  // namespace orvane::net
