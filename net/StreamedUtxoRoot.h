// The state root of a UTXO set computed from its entries as they are read,
// in set order, without the set: the same domain-tagged SHA3-256 Merkle tree
// as the chain state's root (leaves in map order, each level paired from the
// start, an odd last digest paired with itself), kept as one chunk of leaf
// digests and one carried digest per level above it. The light-wallet client
// checks a peer's snapshot with it before anything is built from the bytes.
// One object per computation, used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keccak_parallel.h"

namespace orvane::net {

class StreamedUtxoRoot {
public:
    StreamedUtxoRoot();

    // Adds the next entry of the set. The caller keeps to the entry rules:
    // an owner of 1 to 40 bytes and flags of 0 (plain), 1 (coinbase) or 2 (change).
    void addEntry(std::span<const uint8_t, 32> txid, uint32_t outputIndex, uint64_t amount, std::string_view owner,
                  uint32_t height, uint8_t flags);

    // The root of every entry added, as 64 lowercase hex characters; the object is spent.
    [[nodiscard]] std::string finish();

private:
    using Digest = std::array<uint8_t, 32>;
    static constexpr size_t kMaxRecord = 112;

    uint8_t* nextRecord() noexcept { return records_[pending_]; }
    void addRecord(size_t length);
    void flushRecords() noexcept;
    // Reduces the first `width` digests of the chunk to one; returns the levels climbed.
    unsigned reduceChunk(size_t width);
    void carry(unsigned level, Digest digest);

    const KeccakParallelForm& form_;
    std::vector<Digest> chunk_;  // leaf digests of the current chunk, then its levels
    size_t written_ = 0;         // digests written to chunk_ by the batches so far
    uint8_t records_[kMaxKeccakWidth][kMaxRecord];
    std::span<const uint8_t> messages_[kMaxKeccakWidth];
    unsigned pending_ = 0;                 // records waiting for one batch
    std::vector<std::optional<Digest>> carried_;  // by level: a digest waiting for its right-hand pair
    uint64_t entries_ = 0;
};

}  // namespace orvane::net
