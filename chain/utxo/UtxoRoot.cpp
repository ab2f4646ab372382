#include "chain/utxo/UtxoRoot.h"

#include <algorithm>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "chain/utxo/TreeLevelPool.h"
#include "chain/utxo/UtxoSetWalk.h"
#include "common/CryptoUtils.h"
#include "crypto/endian.h"
#include "crypto/hex.h"
#include "crypto/keccak_parallel.h"
#include "crypto/sha3_batch.h"
#include "pow/sha3_digest.h"

namespace UtxoRoot {
namespace {

constexpr std::string_view kLeafTag = "ORVANE_UTXO_LEAF_V1";
constexpr std::string_view kNodeTag = "ORVANE_UTXO_NODE_V1";
constexpr std::string_view kEmptyTag = "ORVANE_UTXO_EMPTY_V1";
constexpr size_t kMaxOwnerLength = 40;
constexpr size_t kMaxLeafSize = 72 + kMaxOwnerLength;

// orvane::hex::digitValue as a table: the root decodes a txid per leaf.
constexpr std::array<int8_t, 256> kDigitValues = [] {
    std::array<int8_t, 256> values{};
    for (int c = 0; c < 256; ++c) values[c] = static_cast<int8_t>(orvane::hex::digitValue(static_cast<char>(c)));
    return values;
}();

[[noreturn]] void refuseMalformed() { throw std::runtime_error("Cannot commit malformed UTXO entry"); }

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Hashes the records of one tree level in groups, one parallel Keccak call
// per group; the digests fill the level from `out` on in the order the
// records were added. Records are built in place in the group's buffers, so
// a root over millions of entries allocates nothing per leaf or node.
class LevelHasher {
public:
    explicit LevelHasher(PoWOrV::Hash32* out) : form_(orvane::bestKeccakParallel()), out_(out) {}
    LevelHasher(const LevelHasher&) = delete;
    LevelHasher& operator=(const LevelHasher&) = delete;

    // The buffer for the next record (at most kMaxLeafSize bytes).
    [[nodiscard]] uint8_t* nextRecord() noexcept { return records_[pending_]; }

    // Takes the record last written to nextRecord(), `length` bytes long.
    void add(size_t length) noexcept {
        messages_[pending_] = {records_[pending_], length};
        if (++pending_ == form_.width) flush();
    }

    // Hashes the pending records and returns the number of digests written
    // so far; the next ones are written from `next` on.
    size_t finishLevel(PoWOrV::Hash32* next) noexcept {
        flush();
        const size_t written = written_;
        written_ = 0;
        out_ = next;
        return written;
    }

private:
    void flush() noexcept {
        if (pending_ == 0) return;
        orvane::sha3_256OneBlock(form_, messages_, pending_, out_ + written_);
        written_ += pending_;
        pending_ = 0;
    }

    const orvane::KeccakParallelForm& form_;
    PoWOrV::Hash32* out_;
    uint8_t records_[orvane::kMaxKeccakWidth][kMaxLeafSize];
    std::span<const uint8_t> messages_[orvane::kMaxKeccakWidth];
    unsigned pending_ = 0;
    size_t written_ = 0;
};

// Writes the leaf record of an entry into `leaf` and returns its length.
size_t writeLeaf(const UTXOPointer& outpoint, const UTXOInfo& output, uint8_t* leaf) {
    std::array<uint8_t, 32> txid;
    const bool wellFormed = decodeTxid(outpoint.txid, txid) && outpoint.outputIndex >= 0 && output.amount >= 1 &&
                            !output.owner.empty() && output.owner.size() <= kMaxOwnerLength &&
                            output.height >= 0 && !(output.isCoinbase && output.isChange);
    if (!wellFormed) refuseMalformed();

    uint8_t* at = std::copy(kLeafTag.begin(), kLeafTag.end(), leaf);
    at = std::copy(txid.begin(), txid.end(), at);
    orvane::endian::storeBE<uint32_t>(at, static_cast<uint32_t>(outpoint.outputIndex));
    orvane::endian::storeBE<uint64_t>(at + 4, static_cast<uint64_t>(output.amount));
    orvane::endian::storeBE<uint32_t>(at + 12, static_cast<uint32_t>(output.owner.size()));
    at = std::copy(output.owner.begin(), output.owner.end(), at + 16);
    orvane::endian::storeBE<uint32_t>(at, static_cast<uint32_t>(output.height));
    at[4] = static_cast<uint8_t>((output.isCoinbase ? 1 : 0) | (output.isChange ? 2 : 0));
    return static_cast<size_t>(at + 5 - leaf);
}

size_t writeNode(const PoWOrV::Hash32& left, const PoWOrV::Hash32& right, uint8_t* record) {
    uint8_t* at = std::copy(kNodeTag.begin(), kNodeTag.end(), record);
    at = std::copy(left.begin(), left.end(), at);
    at = std::copy(right.begin(), right.end(), at);
    return static_cast<size_t>(at - record);
}

Digest emptyDigest() { return PoWOrV::finalHashSHA3(bytesOf(kEmptyTag)); }

std::string emptyRoot() { return PoWOrV::hashToHex(emptyDigest()); }

// Reduces a level of `width` digests at the front of `level` to the root.
// Pairs from the start; an odd last digest is paired with itself. Each level
// is written over the front of the previous one: a digest lands at half the
// position of its pair, which has been read by then.
std::string rootOfLevel(std::vector<PoWOrV::Hash32>& level, size_t width, LevelHasher& hasher) {
    while (width > 1) {
        for (size_t i = 0; i < width; i += 2) {
            hasher.add(writeNode(level[i], i + 1 < width ? level[i + 1] : level[i], hasher.nextRecord()));
        }
        width = hasher.finishLevel(level.data());
    }
    return PoWOrV::hashToHex(level.front());
}

// A level given as consecutive runs of digests, read in order from any
// position: a pair of the level above may span two runs.
class RunCursor {
public:
    // `starts` holds where each run begins; `position` lies inside the level.
    RunCursor(std::span<const std::span<const Digest>> runs, const std::vector<size_t>& starts, size_t position)
        : runs_(runs) {
        run_ = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), position) - starts.begin()) - 1;
        offset_ = position - starts[run_];
    }

    [[nodiscard]] const Digest& next() noexcept {
        while (offset_ == runs_[run_].size()) {
            ++run_;
            offset_ = 0;
        }
        return runs_[run_][offset_++];
    }

private:
    std::span<const std::span<const Digest>> runs_;
    size_t run_ = 0;
    size_t offset_ = 0;
};

// A level of fewer pairs is hashed by one thread: on a busy machine, waking
// the helpers and waiting for the last of them costs more than it saves
// below about this size (utxo_scale_bench, BM_InnerLevels). A thread takes
// at least kMinPairsPerRange pairs at a time, and a large level is cut into
// a few ranges per thread, so that a thread the machine holds back leaves
// its share to the others.
constexpr size_t kMinPairsToShare = 16384;
constexpr size_t kMinPairsPerRange = 1024;

// The nodes [first, first + out.size()) of the level above `below`, a level
// of `width` digests, into `out`; an odd last digest is paired with itself.
void pairLevel(std::span<const std::span<const Digest>> below, size_t width, size_t first, std::span<Digest> out,
               TreeLevelPool* pool) {
    if (out.empty()) return;
    std::vector<size_t> starts;
    starts.reserve(below.size());
    size_t at = 0;
    for (const std::span<const Digest> run : below) {
        starts.push_back(at);
        at += run.size();
    }
    const auto hashRange = [&](size_t begin, size_t end) {
        LevelHasher hasher(out.data() + begin);
        RunCursor cursor(below, starts, 2 * (first + begin));
        for (size_t node = first + begin; node < first + end; ++node) {
            const Digest& left = cursor.next();
            const Digest& right = 2 * node + 1 < width ? cursor.next() : left;
            hasher.add(writeNode(left, right, hasher.nextRecord()));
        }
        (void)hasher.finishLevel(nullptr);
    };
    const size_t pairs = out.size();
    if (pool == nullptr || pool->helperCount() == 0 || pairs < kMinPairsToShare) {
        hashRange(0, pairs);
        return;
    }
    const size_t threads = pool->helperCount() + 1;
    const size_t rangeSize = std::max(kMinPairsPerRange, (pairs + 4 * threads - 1) / (4 * threads));
    pool->forEachRange(pairs, rangeSize, hashRange);
}

}  // namespace

bool decodeTxid(const std::string& txid, std::array<uint8_t, 32>& out) {
    if (txid.size() == 64) {
        // Branch-free over the digits: a bad one sets the sign bit of `bad`.
        int bad = 0;
        for (size_t i = 0; i < 32; ++i) {
            const int high = kDigitValues[static_cast<uint8_t>(txid[2 * i])];
            const int low = kDigitValues[static_cast<uint8_t>(txid[2 * i + 1])];
            bad |= high | low;
            out[i] = static_cast<uint8_t>((high << 4) | low);
        }
        if (bad >= 0) return true;
    }
    // Anything but 64 hex digits goes through the general decoder, which
    // throws for text that is not hex and names the bad pair; hex of another
    // length is simply the wrong size.
    const std::vector<uint8_t> bytes = fromHex(txid);
    if (bytes.size() != out.size()) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

std::string calculateUtxoRoot(const UTXOSet& set) {
    if (set.empty()) return emptyRoot();

    std::vector<PoWOrV::Hash32> level(set.size());
    LevelHasher hasher(level.data());
    UtxoSetWalk::forEachEntry(set, [&hasher](const UTXOPointer& outpoint, const UTXOInfo& output) {
        hasher.add(writeLeaf(outpoint, output, hasher.nextRecord()));
    });
    return rootOfLevel(level, hasher.finishLevel(level.data()), hasher);
}

std::string calculateUtxoRoot(const UTXOSet& base, const std::set<UTXOPointer>& removed, const UTXOSet& added) {
    // The entries of base that the changes drop: the removed ones and those an added entry replaces.
    size_t dropped = 0;
    for (const UTXOPointer& outpoint : removed) {
        if (!added.contains(outpoint) && base.contains(outpoint)) ++dropped;
    }
    for (const auto& entry : added) {
        if (base.contains(entry.first)) ++dropped;
    }
    const size_t count = base.size() - dropped + added.size();
    if (count == 0) return emptyRoot();

    std::vector<PoWOrV::Hash32> level(count);
    LevelHasher hasher(level.data());
    const auto addLeaf = [&hasher](const UTXOPointer& outpoint, const UTXOInfo& output) {
        hasher.add(writeLeaf(outpoint, output, hasher.nextRecord()));
    };
    auto next = added.begin();
    UtxoSetWalk::forEachEntry(base, [&](const UTXOPointer& outpoint, const UTXOInfo& output) {
        for (; next != added.end() && next->first < outpoint; ++next) addLeaf(next->first, next->second);
        if (next != added.end() && next->first == outpoint) {
            addLeaf(next->first, next->second);
            ++next;
        } else if (!removed.contains(outpoint)) {
            addLeaf(outpoint, output);
        }
    });
    for (; next != added.end(); ++next) addLeaf(next->first, next->second);
    return rootOfLevel(level, hasher.finishLevel(level.data()), hasher);
}

Digest leafDigest(const UTXOPointer& outpoint, const UTXOInfo& output) {
    uint8_t record[kMaxLeafSize];
    const size_t length = writeLeaf(outpoint, output, record);
    return PoWOrV::finalHashSHA3(std::span<const uint8_t>(record, length));
}

void leafDigests(const UTXOSet& set, std::vector<Digest>& out) {
    out.resize(set.size());
    LevelHasher hasher(out.data());
    UtxoSetWalk::forEachEntry(set, [&hasher](const UTXOPointer& outpoint, const UTXOInfo& output) {
        hasher.add(writeLeaf(outpoint, output, hasher.nextRecord()));
    });
    (void)hasher.finishLevel(out.data());
}

std::string rootOfLeafRuns(std::span<const std::span<const Digest>> runs, TreeLevelPool* pool) {
    if (pool != nullptr) {
        std::vector<std::vector<Digest>> levels;
        return PoWOrV::hashToHex(innerLevels(runs, 0, {}, levels, pool));
    }
    size_t count = 0;
    for (const std::span<const Digest> run : runs) count += run.size();
    if (count == 0) return emptyRoot();
    if (count == 1) {
        for (const std::span<const Digest> run : runs) {
            if (!run.empty()) return PoWOrV::hashToHex(run.front());
        }
    }

    // The first inner level, read straight from the runs: a pair may span
    // two runs, and an odd last digest is paired with itself.
    std::vector<PoWOrV::Hash32> level((count + 1) / 2);
    LevelHasher hasher(level.data());
    const Digest* left = nullptr;
    for (const std::span<const Digest> run : runs) {
        for (const Digest& digest : run) {
            if (left == nullptr) {
                left = &digest;
            } else {
                hasher.add(writeNode(*left, digest, hasher.nextRecord()));
                left = nullptr;
            }
        }
    }
    if (left != nullptr) hasher.add(writeNode(*left, *left, hasher.nextRecord()));
    return rootOfLevel(level, hasher.finishLevel(level.data()), hasher);
}

std::string calculateUtxoRoot(const UTXOSet& set, TreeLevelPool& pool) {
    std::vector<Digest> leaves;
    leafDigests(set, leaves);
    const std::span<const Digest> all(leaves);
    return rootOfLeafRuns(std::span(&all, 1), &pool);
}

size_t tailStart(size_t level, size_t from, std::span<const std::vector<Digest>> kept) noexcept {
    if (level == 0 || level > kept.size() || level >= 64) return 0;
    return std::min(from >> level, kept[level - 1].size());
}

Digest innerLevels(std::span<const std::span<const Digest>> leaves, size_t from,
                   std::span<const std::vector<Digest>> kept, std::vector<std::vector<Digest>>& tails,
                   TreeLevelPool* pool) {
    tails.clear();
    size_t width = 0;
    for (const std::span<const Digest> run : leaves) width += run.size();
    if (width == 0) return emptyDigest();
    if (width == 1) {
        for (const std::span<const Digest> run : leaves) {
            if (!run.empty()) return run.front();
        }
    }

    tails.reserve(64);  // more levels than any set can have: the spans below stay put
    std::span<const std::span<const Digest>> below = leaves;
    std::array<std::span<const Digest>, 2> keptAndTail;
    size_t level = 0;
    while (width > 1) {
        ++level;
        const size_t start = tailStart(level, from, kept);
        const size_t upper = width / 2 + width % 2;
        std::vector<Digest>& tail = tails.emplace_back(upper - start);
        pairLevel(below, width, start, tail, pool);
        keptAndTail = {start == 0 ? std::span<const Digest>() : std::span<const Digest>(kept[level - 1]).first(start),
                         std::span<const Digest>(tail)};
        below = keptAndTail;
        width = upper;
    }
    return tails.back().empty() ? kept[level - 1].front() : tails.back().front();
}

}  // namespace UtxoRoot
