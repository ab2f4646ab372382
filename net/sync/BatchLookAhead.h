// The entries of a block batch just ahead of the one being imported, decoded
// early and their transaction ids and signature checks started on the check
// pool, so that its workers make them while the importing thread does the
// ordered part of each block (header, spends in order, state root, store)
// rather than idle through it. A check reads only its own transaction, so
// making it early changes no verdict; everything that depends on order (is
// the block stored, the refusal of a header, the budget's refusal, a
// malformed entry, with their lines) stays with the import, which meets
// each entry as it always did: an entry the look-ahead does not decode
// cleanly is left for the import to decode, and the look-ahead stops there.
//
// What is held ahead is bounded: a few blocks, their decoded objects charged
// to the inbound payload budget under the peer's IP as the import's own are,
// and a bounded number of queued checks. Whatever is still held when the
// import stops (an invalid block, a store failure, the end) is withdrawn or
// finished by the destructors: a queued check is withdrawn, a running one
// is awaited (a worker or the importing thread is making it). Owned by the
// importing thread; no lock of its own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "chain/validation/TransactionChecks.h"
#include "common/ByteIO.h"
#include "net/io/InboundBudget.h"
#include "net/sync/PeerBlockDecoding.h"

class Node;
class SignatureCheckPool;

namespace orvane::net {

// One entry decoded ahead. Its members go in reverse order: the checks
// before the block they read, the block before the room it is charged to.
struct EntryDecodedAhead {
    EntryDecodedAhead(const uint8_t* at, const std::string& ip) : at(at), objects(ip) {}

    const uint8_t* at;                         // where the entry's bytes start in the container
    InboundPayloadReservation objects;         // the decoded block's objects
    DecodedPeerBlock decoded;                  // verdict Decoded, block set
    std::unique_ptr<TransactionChecks> checks; // started on the block's transactions
};

class BatchLookAhead {
public:
    // Blocks held decoded ahead at most, besides the one being imported.
    static constexpr size_t kBlocksAhead = 8;
    // Another block is decoded ahead only while those held have fewer
    // queued checks, and fewer bytes of decoded objects, than these.
    static constexpr size_t kChecksAhead = 1024;
    static constexpr uint64_t kObjectBytesAhead = 16 * 1048576ull;

    // For the batch of the peer at `ip`, judged by `chain`, checked on `pool`.
    BatchLookAhead(const Node& chain, SignatureCheckPool& pool, std::string ip);
    BatchLookAhead(const BatchLookAhead&) = delete;
    BatchLookAhead& operator=(const BatchLookAhead&) = delete;

    // Decodes ahead from `rest`, the reader at the entry about to be
    // imported, with `entries` entries left from there on, until a bound is
    // met, an entry is one the chain may hold already (left to the import;
    // tried again on the next call), or an entry does not decode cleanly
    // (left to the import; nothing more is decoded ahead in this batch).
    // Writes no line and throws nothing.
    void fill(const ByteReader& rest, uint32_t entries) noexcept;

    // The entry whose bytes start at `at`, when it was decoded ahead; the
    // ones before it, which the import passed by, are dropped.
    [[nodiscard]] std::unique_ptr<EntryDecodedAhead> take(const uint8_t* at);

private:
    const Node& chain_;
    SignatureCheckPool& pool_;
    const std::string ip_;
    std::deque<std::unique_ptr<EntryDecodedAhead>> held_;  // in batch order
    std::optional<ByteReader> next_;  // at the first entry not decoded ahead yet
    uint32_t nextEntries_ = 0;        // entries from next_ on
    bool stopped_ = false;
    size_t heldChecks_ = 0;
    uint64_t heldBytes_ = 0;
};

}  // namespace orvane::net
