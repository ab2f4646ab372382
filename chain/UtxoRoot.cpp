#include "chain/UtxoRoot.h"

#include <algorithm>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "chain/UtxoSetWalk.h"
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
// per group; the digests fill `level` from the front in the order the
// records were added. Records are built in place in the group's buffers, so
// a root over millions of entries allocates nothing per leaf or node.
class LevelHasher {
public:
    explicit LevelHasher(std::vector<PoWOrV::Hash32>& level)
        : form_(orvane::bestKeccakParallel()), level_(level) {}

    // The buffer for the next record (at most kMaxLeafSize bytes).
    [[nodiscard]] uint8_t* nextRecord() noexcept { return records_[pending_]; }

    // Takes the record last written to nextRecord(), `length` bytes long.
    void add(size_t length) noexcept {
        messages_[pending_] = {records_[pending_], length};
        if (++pending_ == form_.width) flush();
    }

    // Hashes the pending records and returns the number of digests written
    // to the level so far; the next level starts again from the front.
    size_t finishLevel() noexcept {
        flush();
        const size_t written = written_;
        written_ = 0;
        return written;
    }

private:
    void flush() noexcept {
        if (pending_ == 0) return;
        orvane::sha3_256OneBlock(form_, messages_, pending_, level_.data() + written_);
        written_ += pending_;
        pending_ = 0;
    }

    const orvane::KeccakParallelForm& form_;
    std::vector<PoWOrV::Hash32>& level_;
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

std::string emptyRoot() { return PoWOrV::hashToHex(PoWOrV::finalHashSHA3(bytesOf(kEmptyTag))); }

// Reduces a level of `width` digests at the front of `level` to the root.
// Pairs from the start; an odd last digest is paired with itself. Each level
// is written over the front of the previous one: a digest lands at half the
// position of its pair, which has been read by then.
std::string rootOfLevel(std::vector<PoWOrV::Hash32>& level, size_t width, LevelHasher& hasher) {
    while (width > 1) {
        for (size_t i = 0; i < width; i += 2) {
            hasher.add(writeNode(level[i], i + 1 < width ? level[i + 1] : level[i], hasher.nextRecord()));
        }
        width = hasher.finishLevel();
    }
    return PoWOrV::hashToHex(level.front());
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
    LevelHasher hasher(level);
    UtxoSetWalk::forEachEntry(set, [&hasher](const UTXOPointer& outpoint, const UTXOInfo& output) {
        hasher.add(writeLeaf(outpoint, output, hasher.nextRecord()));
    });
    return rootOfLevel(level, hasher.finishLevel(), hasher);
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
    LevelHasher hasher(level);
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
    return rootOfLevel(level, hasher.finishLevel(), hasher);
}

Digest leafDigest(const UTXOPointer& outpoint, const UTXOInfo& output) {
    uint8_t record[kMaxLeafSize];
    const size_t length = writeLeaf(outpoint, output, record);
    return PoWOrV::finalHashSHA3(std::span<const uint8_t>(record, length));
}

void leafDigests(const UTXOSet& set, std::vector<Digest>& out) {
    out.resize(set.size());
    LevelHasher hasher(out);
    UtxoSetWalk::forEachEntry(set, [&hasher](const UTXOPointer& outpoint, const UTXOInfo& output) {
        hasher.add(writeLeaf(outpoint, output, hasher.nextRecord()));
    });
    (void)hasher.finishLevel();
}

std::string rootOfLeafRuns(std::span<const std::span<const Digest>> runs) {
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
    LevelHasher hasher(level);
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
    return rootOfLevel(level, hasher.finishLevel(), hasher);
}

}  // namespace UtxoRoot
