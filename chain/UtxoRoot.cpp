#include "chain/UtxoRoot.h"

#include <algorithm>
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
    if (set.empty()) return PoWOrV::hashToHex(PoWOrV::finalHashSHA3(bytesOf(kEmptyTag)));

    std::vector<PoWOrV::Hash32> level(set.size());
    LevelHasher hasher(level);
    UtxoSetWalk::forEachEntry(set, [&hasher](const UTXOPointer& outpoint, const UTXOInfo& output) {
        hasher.add(writeLeaf(outpoint, output, hasher.nextRecord()));
    });
    size_t width = hasher.finishLevel();

    // Pair from the start; an odd last digest is paired with itself. Each
    // level is written over the front of the previous one: a digest lands at
    // half the position of its pair, which has been read by then.
    while (width > 1) {
        for (size_t i = 0; i < width; i += 2) {
            hasher.add(writeNode(level[i], i + 1 < width ? level[i + 1] : level[i], hasher.nextRecord()));
        }
        width = hasher.finishLevel();
    }
    return PoWOrV::hashToHex(level.front());
}

}  // namespace UtxoRoot
