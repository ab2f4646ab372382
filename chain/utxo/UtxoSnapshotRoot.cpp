#include "chain/utxo/UtxoSnapshotRoot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "crypto/endian.h"
#include "crypto/keccak_parallel.h"
#include "crypto/sha3_batch.h"
#include "pow/sha3_digest.h"

namespace UtxoSnapshotRoot {
namespace {

using Hash32 = PoWOrV::Hash32;

// The tags and the record layout of the state root (UtxoRoot): the leaf of
// an entry is the leaf tag, the txid, index and amount as the snapshot
// writes them, the owner length in four bytes, the owner, height and flags.
constexpr std::string_view kLeafTag = "ORVANE_UTXO_LEAF_V1";
constexpr std::string_view kNodeTag = "ORVANE_UTXO_NODE_V1";
constexpr std::string_view kEmptyTag = "ORVANE_UTXO_EMPTY_V1";
constexpr size_t kEntryFixedSize = 51;
constexpr size_t kOwnerLengthAt = 44;     // txid 32, index 4, amount 8
constexpr size_t kMaxOwnerLength = 40;
constexpr size_t kMaxLeafSize = 72 + kMaxOwnerLength;
constexpr size_t kNodeSize = 19 + 32 + 32;

// A thread hashes 2^kChunkLevels leaves and their subtree up to a single
// digest. The tree pairs each level from the start, so such a chunk's
// subtree depends on its leaves alone; only the last chunk of a level can
// end in an odd digest, which the tree pairs with itself there too.
constexpr unsigned kChunkLevels = 12;
constexpr size_t kChunkLeaves = size_t{1} << kChunkLevels;

// Hashes records in groups of the parallel Keccak form's width into
// consecutive digests, the records built in place in its own buffers.
class GroupHasher {
public:
    explicit GroupHasher(Hash32* out) : form_(orvane::bestKeccakParallel()), out_(out) {}
    ~GroupHasher() { flush(); }
    GroupHasher(const GroupHasher&) = delete;
    GroupHasher& operator=(const GroupHasher&) = delete;

    [[nodiscard]] uint8_t* nextRecord() noexcept { return records_[pending_]; }
    void add(size_t length) noexcept {
        messages_[pending_] = {records_[pending_], length};
        if (++pending_ == form_.width) flush();
    }
    void flush() noexcept {
        if (pending_ == 0) return;
        orvane::sha3_256OneBlock(form_, messages_, pending_, out_);
        out_ += pending_;
        pending_ = 0;
    }

private:
    const orvane::KeccakParallelForm& form_;
    Hash32* out_;
    uint8_t records_[orvane::kMaxKeccakWidth][kMaxLeafSize];
    std::span<const uint8_t> messages_[orvane::kMaxKeccakWidth];
    unsigned pending_ = 0;
};

size_t writeLeaf(const uint8_t* entry, uint8_t* leaf) {
    const size_t ownerLength = orvane::endian::loadBE<uint16_t>(entry + kOwnerLengthAt);
    uint8_t* at = std::copy(kLeafTag.begin(), kLeafTag.end(), leaf);
    at = std::copy(entry, entry + kOwnerLengthAt, at);
    orvane::endian::storeBE<uint32_t>(at, static_cast<uint32_t>(ownerLength));
    const uint8_t* rest = entry + kOwnerLengthAt + 2;  // owner, height, flags
    at = std::copy(rest, rest + ownerLength + 5, at + 4);
    return static_cast<size_t>(at - leaf);
}

// One level up over `width` digests at the front of `level`, written over
// its front; an odd last digest is paired with itself. The new width.
size_t pairUp(Hash32* level, size_t width) {
    GroupHasher hasher(level);
    for (size_t i = 0; i < width; i += 2) {
        uint8_t* at = hasher.nextRecord();
        at = std::copy(kNodeTag.begin(), kNodeTag.end(), at);
        at = std::copy(level[i].begin(), level[i].end(), at);
        const Hash32& right = i + 1 < width ? level[i + 1] : level[i];
        std::copy(right.begin(), right.end(), at);
        hasher.add(kNodeSize);
    }
    return (width + 1) / 2;
}

// The leaves of entries [first, first + count) into `level`.
void hashLeaves(std::span<const uint8_t> entries, const std::vector<size_t>& offsets, size_t first, size_t count,
                Hash32* level) {
    GroupHasher hasher(level);
    for (size_t i = first; i < first + count; ++i) hasher.add(writeLeaf(entries.data() + offsets[i], hasher.nextRecord()));
}

// The digest of chunk `chunk` at kChunkLevels levels above the leaves.
Hash32 chunkDigest(std::span<const uint8_t> entries, const std::vector<size_t>& offsets, size_t chunk,
                   std::vector<Hash32>& level) {
    const size_t first = chunk * kChunkLeaves;
    size_t width = std::min(kChunkLeaves, offsets.size() - first);
    hashLeaves(entries, offsets, first, width, level.data());
    for (unsigned up = 0; up < kChunkLevels; ++up) width = pairUp(level.data(), width);
    return level.front();
}

Hash32 wholeTree(std::vector<Hash32>& level, size_t width) {
    while (width > 1) width = pairUp(level.data(), width);
    return level.front();
}

}  // namespace

std::optional<std::vector<size_t>> entryOffsets(std::span<const uint8_t> entries, size_t count) {
    std::vector<size_t> offsets;
    offsets.reserve(std::min(count, entries.size() / kEntryFixedSize));
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (entries.size() - at < kEntryFixedSize) return std::nullopt;
        const size_t ownerLength = orvane::endian::loadBE<uint16_t>(entries.data() + at + kOwnerLengthAt);
        if (ownerLength < 1 || ownerLength > kMaxOwnerLength) return std::nullopt;
        if (entries.size() - at - kEntryFixedSize < ownerLength) return std::nullopt;
        offsets.push_back(at);
        at += kEntryFixedSize + ownerLength;
    }
    return offsets;
}

std::optional<std::string> rootOfEntries(std::span<const uint8_t> entries, const std::vector<size_t>& offsets,
                                         const std::atomic<bool>* stop) {
    const std::span<const uint8_t> emptyTag(reinterpret_cast<const uint8_t*>(kEmptyTag.data()), kEmptyTag.size());
    if (offsets.empty()) return PoWOrV::hashToHex(PoWOrV::finalHashSHA3(emptyTag));
    if (offsets.size() <= kChunkLeaves) {
        std::vector<Hash32> level(offsets.size());
        hashLeaves(entries, offsets, 0, offsets.size(), level.data());
        return PoWOrV::hashToHex(wholeTree(level, offsets.size()));
    }

    const size_t chunks = (offsets.size() + kChunkLeaves - 1) / kChunkLeaves;
    std::vector<Hash32> top(chunks);
    std::atomic<size_t> nextChunk{0};
    const auto work = [&] {
        std::vector<Hash32> level(kChunkLeaves);
        for (size_t chunk = nextChunk++; chunk < chunks; chunk = nextChunk++) {
            if (stop != nullptr && stop->load(std::memory_order_relaxed)) return;
            top[chunk] = chunkDigest(entries, offsets, chunk, level);
        }
    };
    {
        const size_t helpers = std::min<size_t>(std::max(std::thread::hardware_concurrency(), 1u), chunks) - 1;
        std::vector<std::jthread> threads;
        threads.reserve(helpers);
        try {
            for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer helpers than asked for: the chunks are shared by those there are.
        }
        work();
    }
    if (stop != nullptr && stop->load()) return std::nullopt;
    return PoWOrV::hashToHex(wholeTree(top, chunks));
}

}  // namespace UtxoSnapshotRoot
