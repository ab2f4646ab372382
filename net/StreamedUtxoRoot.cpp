/*
 * Computes a Merkle root from a stream of entries in bounded batches. Each entry becomes a tagged
 * record; a full batch of records is hashed into the chunk, and a full chunk is reduced to one
 * digest that carry files by tree level. The same record buffers serve leaves and inner nodes, so
 * a batch must be flushed before the other kind begins. Entries must arrive in set order, and
 * finish comes once, after the last of them.
 */
#include "net/StreamedUtxoRoot.h"

#include <algorithm>

#include "crypto/endian.h"
#include "crypto/sha3_batch.h"
#include "pow/sha3_digest.h"

namespace orvane::net {

namespace {

// The tags differ, so a leaf record and a node record can never be the same hash input.
constexpr std::string_view kLeafTag = "ORVANE_UTXO_LEAF_V1";
constexpr std::string_view kNodeTag = "ORVANE_UTXO_NODE_V1";
constexpr std::string_view kEmptyTag = "ORVANE_UTXO_EMPTY_V1";
// Leaves per chunk: full chunks are whole subtrees of this many leaves.
constexpr unsigned kChunkLevels = 12;
constexpr size_t kChunkLeaves = size_t{1} << kChunkLevels;
constexpr size_t kNodeRecord = kNodeTag.size() + 64;

size_t writeNode(const std::array<uint8_t, 32>& left, const std::array<uint8_t, 32>& right, uint8_t* record) {
    uint8_t* at = std::copy(kNodeTag.begin(), kNodeTag.end(), record);
    at = std::copy(left.begin(), left.end(), at);
    std::copy(right.begin(), right.end(), at);
    return kNodeRecord;
}

std::array<uint8_t, 32> hashNode(const std::array<uint8_t, 32>& left, const std::array<uint8_t, 32>& right) {
    uint8_t record[kNodeRecord];
    writeNode(left, right, record);
    return PoWOrV::finalHashSHA3(std::span<const uint8_t>(record, kNodeRecord));
}

}  // namespace

StreamedUtxoRoot::StreamedUtxoRoot() : form_(bestKeccakParallel()), chunk_(kChunkLeaves) {}

// The longest record just fills kMaxRecord: a 19-byte tag, 32 for the txid, 16 for index, amount
// and owner length, 40 for the owner and 5 for height and flags make 112. A longer owner would run
// past the buffer.
void StreamedUtxoRoot::addEntry(std::span<const uint8_t, 32> txid, uint32_t outputIndex, uint64_t amount,
                                std::string_view owner, uint32_t height, uint8_t flags) {
    uint8_t* leaf = nextRecord();
    uint8_t* at = std::copy(kLeafTag.begin(), kLeafTag.end(), leaf);
    at = std::copy(txid.begin(), txid.end(), at);
    endian::storeBE<uint32_t>(at, outputIndex);
    endian::storeBE<uint64_t>(at + 4, amount);
    endian::storeBE<uint32_t>(at + 12, static_cast<uint32_t>(owner.size()));
    at = std::copy(owner.begin(), owner.end(), at + 16);
    endian::storeBE<uint32_t>(at, height);
    at[4] = flags;
    ++entries_;
    addRecord(static_cast<size_t>(at + 5 - leaf));
    // The count grows by whole batches, so this equality needs a batch width that divides 4096.
    if (written_ == kChunkLeaves) {
        (void)reduceChunk(kChunkLeaves);
        carry(kChunkLevels, chunk_[0]);
        written_ = 0;
    }
}

void StreamedUtxoRoot::addRecord(size_t length) {
    messages_[pending_] = {records_[pending_], length};
    if (++pending_ == form_.width) flushRecords();
}

// Also takes a short batch, which is how the last records of a level or of the whole set get
// hashed.
void StreamedUtxoRoot::flushRecords() noexcept {
    if (pending_ == 0) return;
    sha3_256OneBlock(form_, messages_, pending_, chunk_.data() + written_);
    written_ += pending_;
    pending_ = 0;
}

// Five digests become 3, then 2, then 1, so the result is 3 levels; the fifth is paired with
// itself on the way. Expects no pending records on entry.
unsigned StreamedUtxoRoot::reduceChunk(size_t width) {
    // Each level is written over the front of the one below: a digest lands
    // at half the position of its pair, which has been read by then.
    unsigned levels = 0;
    while (width > 1) {
        written_ = 0;
        for (size_t i = 0; i < width; i += 2) {
            addRecord(writeNode(chunk_[i], i + 1 < width ? chunk_[i + 1] : chunk_[i], nextRecord()));
        }
        flushRecords();
        width = written_;
        ++levels;
    }
    return levels;
}

// Works like adding one to a binary counter. The first chunk waits at level 12, the second joins
// it and moves to 13, and the third waits at 12 again.
void StreamedUtxoRoot::carry(unsigned level, Digest digest) {
    for (;; ++level) {
        if (carried_.size() <= level) carried_.resize(level + 1);
        if (!carried_[level]) {
            carried_[level] = digest;
            return;
        }
        digest = hashNode(*carried_[level], digest);
        carried_[level].reset();
    }
}

std::string StreamedUtxoRoot::finish() {
    if (entries_ == 0) {
        return PoWOrV::hashToHex(PoWOrV::finalHashSHA3(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kEmptyTag.data()), kEmptyTag.size())));
    }
    flushRecords();
    if (written_ > 0) {
        const unsigned level = reduceChunk(written_);
        carry(level, chunk_[0]);
    }
    // From the lowest level up: a digest with a waiting left-hand pair joins
    // it; a last digest alone on its level while others wait above it is
    // paired with itself; the one left at the top is the root.
    std::optional<Digest> rising;
    // With 4101 entries, the last 5 leaves give a digest at level 3. It is paired with itself at
    // levels 3 to 11, then joins the full chunk waiting at level 12.
    for (size_t level = 0; level < carried_.size(); ++level) {
        const bool above = std::any_of(carried_.begin() + static_cast<std::ptrdiff_t>(level) + 1, carried_.end(),
                                       [](const std::optional<Digest>& waiting) { return waiting.has_value(); });
        const std::optional<Digest>& waiting = carried_[level];
        if (rising && waiting) {
            rising = hashNode(*waiting, *rising);
        } else if (waiting || rising) {
            const Digest& alone = waiting ? *waiting : *rising;
            rising = above ? hashNode(alone, alone) : alone;
        }
    }
    // Set whenever there was an entry, since carry leaves at least one digest waiting.
    return PoWOrV::hashToHex(*rising);
}

}  // namespace orvane::net
