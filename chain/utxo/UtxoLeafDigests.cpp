#include "chain/utxo/UtxoLeafDigests.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "pow/sha3_digest.h"

namespace {

// Runs are split in halves above twice this length; at a million leaves a
// change then moves at most a few tens of kilobytes.
constexpr size_t kChunkLeaves = 1024;

std::atomic<bool> g_selfCheck{false};

int hexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The key of an outpoint whose txid is 64 lowercase hex digits.
std::optional<UtxoLeafDigests::Key> keyOf(const UTXOPointer& outpoint) noexcept {
    if (outpoint.txid.size() != 64) return std::nullopt;
    UtxoLeafDigests::Key key;
    key.index = outpoint.outputIndex;
    for (size_t word = 0; word < 4; ++word) {
        uint64_t value = 0;
        for (size_t i = 0; i < 16; ++i) {
            const int digit = hexDigit(outpoint.txid[16 * word + i]);
            if (digit < 0) return std::nullopt;
            value = (value << 4) | static_cast<uint64_t>(digit);
        }
        key.id[word] = value;
    }
    return key;
}

}  // namespace

void UtxoLeafDigests::setSelfCheck(bool on) noexcept { g_selfCheck.store(on, std::memory_order_relaxed); }

bool UtxoLeafDigests::selfCheck() noexcept { return g_selfCheck.load(std::memory_order_relaxed); }

bool UtxoLeafDigests::rebuild(const UTXOSet& set) {
    clear();
    std::vector<Key> keys;
    keys.reserve(set.size());
    for (const auto& entry : set) {
        const std::optional<Key> key = keyOf(entry.first);
        if (!key) return false;
        keys.push_back(*key);
    }
    std::vector<UtxoRoot::Digest> digests;
    try {
        UtxoRoot::leafDigests(set, digests);
    } catch (const std::runtime_error&) {
        return false;  // a malformed entry: the full computation reports it
    }

    chunks_.reserve((keys.size() + kChunkLeaves - 1) / kChunkLeaves);
    for (size_t first = 0; first < keys.size(); first += kChunkLeaves) {
        const size_t last = std::min(keys.size(), first + kChunkLeaves);
        chunks_.push_back(Chunk{{keys.begin() + static_cast<std::ptrdiff_t>(first),
                                 keys.begin() + static_cast<std::ptrdiff_t>(last)},
                                {digests.begin() + static_cast<std::ptrdiff_t>(first),
                                 digests.begin() + static_cast<std::ptrdiff_t>(last)}});
    }
    size_ = keys.size();
    return true;
}

void UtxoLeafDigests::clear() noexcept {
    chunks_.clear();
    size_ = 0;
    root_.reset();
    levels_.clear();
    validLeaves_ = 0;
    pending_.reset();
}

std::string UtxoLeafDigests::root() const {
    if (!root_) {
        const size_t from = std::min(validLeaves_, size_);
        std::vector<std::vector<UtxoRoot::Digest>> tails;
        const UtxoRoot::Digest top = UtxoRoot::innerLevels(leafRuns(), from, levels_, tails, pool_);
        keepLevels(tailStarts(from, tails.size()), tails);
        root_ = PoWOrV::hashToHex(top);
    }
    return *root_;
}

std::vector<size_t> UtxoLeafDigests::tailStarts(size_t from, size_t levels) const {
    std::vector<size_t> starts(levels);
    for (size_t level = 1; level <= levels; ++level) starts[level - 1] = UtxoRoot::tailStart(level, from, levels_);
    return starts;
}

void UtxoLeafDigests::keepLevels(const std::vector<size_t>& starts,
                                 const std::vector<std::vector<UtxoRoot::Digest>>& tails) const {
    // Nothing stands until every tail is in (a failed allocation leaves the
    // whole tree to be hashed again).
    validLeaves_ = 0;
    levels_.resize(tails.size());
    for (size_t level = 0; level < tails.size(); ++level) {
        if (starts[level] > levels_[level].size()) return;  // never: the starts were read from these levels
        levels_[level].resize(starts[level]);
        levels_[level].insert(levels_[level].end(), tails[level].begin(), tails[level].end());
    }
    validLeaves_ = size_;
}

size_t UtxoLeafDigests::positionOf(const Change& change) const noexcept {
    size_t position = change.offset;
    for (size_t chunk = 0; chunk < change.chunk && chunk < chunks_.size(); ++chunk) {
        position += chunks_[chunk].keys.size();
    }
    return position;
}

std::vector<std::span<const UtxoRoot::Digest>> UtxoLeafDigests::leafRuns() const {
    std::vector<std::span<const UtxoRoot::Digest>> runs;
    runs.reserve(chunks_.size());
    for (const Chunk& chunk : chunks_) runs.emplace_back(chunk.digests);
    return runs;
}

UtxoLeafDigests::Position UtxoLeafDigests::locate(const Key& key) const {
    // The first run whose last key is not below `key`; past the last run
    // the position is the end of the last one.
    const auto chunk = std::partition_point(chunks_.begin(), chunks_.end(),
                                            [&key](const Chunk& c) { return c.keys.back() < key; });
    if (chunk == chunks_.end()) {
        return chunks_.empty() ? Position{} : Position{chunks_.size() - 1, chunks_.back().keys.size(), false};
    }
    const auto at = std::lower_bound(chunk->keys.begin(), chunk->keys.end(), key);
    return {static_cast<size_t>(chunk - chunks_.begin()), static_cast<size_t>(at - chunk->keys.begin()),
            *at == key};
}

std::optional<UtxoLeafDigests::Plan> UtxoLeafDigests::plan(const std::set<UTXOPointer>& removed,
                                                           const UTXOSet& added) const {
    Plan plan;
    plan.keys.reserve(added.size());
    for (const auto& entry : added) {
        const std::optional<Key> key = keyOf(entry.first);
        if (!key) return std::nullopt;
        plan.keys.push_back(*key);
    }
    // Digests in leaf order, so that the first malformed entry is the one
    // the full computation would name.
    plan.digests.reserve(added.size());
    for (const auto& entry : added) plan.digests.push_back(UtxoRoot::leafDigest(entry.first, entry.second));

    for (size_t i = 0; i < plan.keys.size(); ++i) {
        const Position at = locate(plan.keys[i]);
        plan.changes.push_back({at.chunk, at.offset, i});
        if (at.found) plan.changes.push_back({at.chunk, at.offset, Change::kDrop});  // replaced
    }
    for (const UTXOPointer& outpoint : removed) {
        if (added.contains(outpoint)) continue;  // already dropped as replaced
        // An outpoint these digests cannot hold is not in the set either.
        const std::optional<Key> key = keyOf(outpoint);
        if (!key) continue;
        const Position at = locate(*key);
        if (at.found) plan.changes.push_back({at.chunk, at.offset, Change::kDrop});
    }
    // Insertions at one position keep their leaf order and come before the
    // drop of the leaf they precede.
    std::stable_sort(plan.changes.begin(), plan.changes.end(), [](const Change& a, const Change& b) {
        if (a.chunk != b.chunk) return a.chunk < b.chunk;
        if (a.offset != b.offset) return a.offset < b.offset;
        return a.added != Change::kDrop && b.added == Change::kDrop;
    });
    return plan;
}

std::vector<std::span<const UtxoRoot::Digest>> UtxoLeafDigests::leafRunsAfter(const Plan& plan) const {
    // Stretches of the stored runs between changes, and each inserted
    // digest alone.
    std::vector<std::span<const UtxoRoot::Digest>> runs;
    runs.reserve(chunks_.size() + 2 * plan.changes.size());
    size_t chunk = 0;
    size_t offset = 0;
    const auto copyUpTo = [&](size_t endChunk, size_t endOffset) {
        for (; chunk < endChunk; ++chunk, offset = 0) {
            const std::span<const UtxoRoot::Digest> all(chunks_[chunk].digests);
            if (offset < all.size()) runs.push_back(all.subspan(offset));
        }
        if (chunk < chunks_.size() && offset < endOffset) {
            const std::span<const UtxoRoot::Digest> all(chunks_[chunk].digests);
            runs.push_back(all.subspan(offset, endOffset - offset));
        }
        offset = std::max(offset, endOffset);
    };
    for (const Change& change : plan.changes) {
        copyUpTo(change.chunk, change.offset);
        if (change.added == Change::kDrop) {
            offset = change.offset + 1;
        } else {
            runs.emplace_back(&plan.digests[change.added], 1);
        }
    }
    copyUpTo(chunks_.size(), 0);
    return runs;
}

std::optional<std::string> UtxoLeafDigests::rootWith(const std::set<UTXOPointer>& removed,
                                                     const UTXOSet& added) const {
    if (removed.empty() && added.empty()) return root();
    std::optional<Plan> changes = plan(removed, added);
    if (!changes) return std::nullopt;
    if (changes->changes.empty()) return root();
    if (pending_ && pending_->plan == *changes) return pending_->root;

    // The nodes whose leaves all lie before the first change are those of
    // the tree as it is; the rest are hashed.
    const size_t from = std::min(positionOf(changes->changes.front()), validLeaves_);
    Pending next{std::move(*changes), {}, {}, {}};
    next.root = PoWOrV::hashToHex(UtxoRoot::innerLevels(leafRunsAfter(next.plan), from, levels_, next.tails, pool_));
    next.starts = tailStarts(from, next.tails.size());
    std::string root = next.root;
    pending_ = std::move(next);
    return root;
}

bool UtxoLeafDigests::apply(const std::set<UTXOPointer>& removed, const UTXOSet& added) {
    if (removed.empty() && added.empty()) return true;
    std::optional<Plan> changes;
    try {
        changes = plan(removed, added);
    } catch (const std::runtime_error&) {
        changes.reset();
    }
    if (!changes) {
        clear();
        return false;
    }
    if (changes->changes.empty()) return true;  // nothing the digests hold changes
    std::optional<Pending> hashed = std::exchange(pending_, std::nullopt);
    if (hashed && !(hashed->plan == *changes)) hashed.reset();
    const size_t first = positionOf(changes->changes.front());
    root_.reset();
    validLeaves_ = std::min(validLeaves_, first);
    if (chunks_.empty()) chunks_.emplace_back();

    // From the last position back, so that every earlier position stays
    // where the plan found it; at one position the drop goes first, then
    // the insertions from the last in leaf order.
    for (auto change = changes->changes.rbegin(); change != changes->changes.rend(); ++change) {
        Chunk& chunk = chunks_[change->chunk];
        const auto keyAt = chunk.keys.begin() + static_cast<std::ptrdiff_t>(change->offset);
        const auto digestAt = chunk.digests.begin() + static_cast<std::ptrdiff_t>(change->offset);
        if (change->added == Change::kDrop) {
            chunk.keys.erase(keyAt);
            chunk.digests.erase(digestAt);
            --size_;
        } else {
            chunk.keys.insert(keyAt, changes->keys[change->added]);
            chunk.digests.insert(digestAt, changes->digests[change->added]);
            ++size_;
        }
    }
    std::erase_if(chunks_, [](const Chunk& chunk) { return chunk.keys.empty(); });
    splitLargeChunks();

    // The root of these changes was taken: keep its levels rather than
    // hash them again for the next root.
    if (hashed) {
        try {
            keepLevels(hashed->starts, hashed->tails);
            root_ = std::move(hashed->root);
        } catch (const std::bad_alloc&) {
            // The levels from the first change on are hashed again when next asked.
        }
    }
    return true;
}

void UtxoLeafDigests::splitLargeChunks() {
    for (size_t i = 0; i < chunks_.size(); ++i) {
        while (chunks_[i].keys.size() > 2 * kChunkLeaves) {
            Chunk& full = chunks_[i];
            const auto half = static_cast<std::ptrdiff_t>(full.keys.size() / 2);
            Chunk upper{{full.keys.begin() + half, full.keys.end()}, {full.digests.begin() + half, full.digests.end()}};
            full.keys.erase(full.keys.begin() + half, full.keys.end());
            full.digests.erase(full.digests.begin() + half, full.digests.end());
            chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(upper));
        }
    }
}

bool UtxoLeafDigests::operator==(const UtxoLeafDigests& other) const {
    if (size_ != other.size_) return false;
    const auto flatten = [](const UtxoLeafDigests& digests) {
        std::vector<Key> keys;
        std::vector<UtxoRoot::Digest> leaves;
        for (const Chunk& chunk : digests.chunks_) {
            keys.insert(keys.end(), chunk.keys.begin(), chunk.keys.end());
            leaves.insert(leaves.end(), chunk.digests.begin(), chunk.digests.end());
        }
        return std::pair(keys, leaves);
    };
    return flatten(*this) == flatten(other);
}
