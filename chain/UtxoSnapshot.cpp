#include "chain/UtxoSnapshot.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "chain/UtxoRoot.h"
#include "chain/UtxoSetWalk.h"
#include "chain/UtxoSnapshotRoot.h"
#include "common/ByteIO.h"
#include "common/CryptoUtils.h"
#include "common/LargeBuffer.h"
#include "consensus/Block.h"
#include "crypto/endian.h"
#include "crypto/hex.h"

namespace UtxoSnapshot {
namespace {

using Bytes32 = std::array<uint8_t, 32>;

constexpr uint32_t kHeightLimit = 0x80000000u;  // heights and output indexes stay below 2^31
constexpr uint8_t kCoinbaseFlag = 1;
constexpr uint8_t kChangeFlag = 2;

[[noreturn]] void refuseMalformedEntry() { throw std::runtime_error("Malformed UTXO cannot be exported"); }

bool decodeHash(const std::string& hex, Bytes32& out) {
    try {
        const std::vector<uint8_t> bytes = fromHex(hex);
        if (bytes.size() != out.size()) return false;
        std::copy(bytes.begin(), bytes.end(), out.begin());
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The txid's bytes of an entry the format can carry; throws for any other.
Bytes32 exportableTxid(const UTXOPointer& outpoint, const UTXOInfo& output) {
    Bytes32 txid;
    bool decoded = false;
    try {
        decoded = UtxoRoot::decodeTxid(outpoint.txid, txid);
    } catch (const std::runtime_error&) {
        decoded = false;
    }
    const bool exportable = decoded && outpoint.outputIndex >= 0 && output.amount > 0 && output.height >= 0 &&
                            !output.owner.empty() && output.owner.size() <= MAX_OWNER_LENGTH &&
                            !(output.isCoinbase && output.isChange);
    if (!exportable) refuseMalformedEntry();
    return txid;
}

size_t encodedSize(const UTXOSet& set) {
    size_t size = HEADER_SIZE;
    for (const auto& entry : set) size += ENTRY_FIXED_SIZE + entry.second.owner.size();
    return size;
}

// Room for the snapshot of `set`, or nothing when it would pass the limit.
// An exportable entry has at most MAX_OWNER_LENGTH owner bytes: while that
// bound fits the limit, the writer fills a buffer of the bound and trims
// it; only a set near the limit is measured first.
std::optional<size_t> capacityWithinLimit(const UTXOSet& set) {
    const size_t bound = HEADER_SIZE + set.size() * (ENTRY_FIXED_SIZE + MAX_OWNER_LENGTH);
    if (bound <= MAX_SNAPSHOT_SIZE) return bound;
    const size_t size = encodedSize(set);
    if (size <= MAX_SNAPSHOT_SIZE) return size;
    return std::nullopt;
}

// Writes big-endian fields into a buffer sized in advance for all of them.
class FieldWriter {
public:
    explicit FieldWriter(std::string& buffer, size_t from = 0)
        : start_(reinterpret_cast<uint8_t*>(buffer.data())), at_(start_ + from) {}

    [[nodiscard]] size_t written() const noexcept { return static_cast<size_t>(at_ - start_); }

    template <typename T>
    void be(T value) {
        orvane::endian::storeBE<T>(at_, value);
        at_ += sizeof(T);
    }
    void u8(uint8_t value) { *at_++ = value; }
    void bytes(std::span<const uint8_t> run) { at_ = std::copy(run.begin(), run.end(), at_); }
    void text(std::string_view run) { at_ = std::copy(run.begin(), run.end(), at_); }

private:
    uint8_t* start_;
    uint8_t* at_;
};

// A buffer of HEADER_SIZE bytes left for the header, then every entry of
// `set` in map order, each one's position after the header going to
// `offsets` (may be null). Throws for an entry the format cannot carry.
std::string writeEntries(const UTXOSet& set, size_t capacity, std::vector<size_t>* offsets) {
    std::string bytes = orvane::makeLargeZeroedString(capacity);
    FieldWriter out(bytes, HEADER_SIZE);
    UtxoSetWalk::forEachEntry(set, [&out, offsets](const UTXOPointer& outpoint, const UTXOInfo& output) {
        if (offsets != nullptr) offsets->push_back(out.written() - HEADER_SIZE);
        out.bytes(exportableTxid(outpoint, output));
        out.be<uint32_t>(static_cast<uint32_t>(outpoint.outputIndex));
        out.be<uint64_t>(static_cast<uint64_t>(output.amount));
        out.be<uint16_t>(static_cast<uint16_t>(output.owner.size()));
        out.text(output.owner);
        out.be<uint32_t>(static_cast<uint32_t>(output.height));
        out.u8(static_cast<uint8_t>((output.isChange ? kChangeFlag : 0) | (output.isCoinbase ? kCoinbaseFlag : 0)));
    });
    bytes.resize(out.written());
    return bytes;
}

void writeHeader(std::string& bytes, int32_t height, const Bytes32& anchorHash, const Bytes32& root, size_t count) {
    FieldWriter out(bytes);
    out.text(MAGIC);
    out.be<uint16_t>(VERSION);
    out.be<uint32_t>(static_cast<uint32_t>(height));
    out.bytes(anchorHash);
    out.bytes(root);
    out.be<uint32_t>(static_cast<uint32_t>(count));
}

// Where the entries start and whether they stand in the set's order, as
// the reader found them.
struct EntryLayout {
    std::vector<size_t> offsets;  // after the header
    bool ordered = true;          // each outpoint above the one before
};

// The entries after the header, or nothing when one breaks a rule. Every
// length is held against the bytes left before it is used.
bool decodeEntries(orvane::ByteReader& in, uint32_t count, uint32_t anchorHeight, UTXOSet& set, EntryLayout& layout) {
    uint64_t supply = 0;
    layout.offsets.reserve(count);
    std::span<const uint8_t> previousTxid;
    uint32_t previousIndex = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (in.remaining() < ENTRY_FIXED_SIZE) return false;
        layout.offsets.push_back(in.position() - HEADER_SIZE);
        const auto txid = in.readBytes(32, "snapshot txid");
        const uint32_t outputIndex = in.readBE<uint32_t>("snapshot output index");
        if (outputIndex >= kHeightLimit) return false;
        const uint64_t amount = in.readBE<uint64_t>("snapshot amount");
        constexpr uint64_t kMaxSupply = static_cast<uint64_t>(Block::MAX_SUPPLY);
        if (amount < 1 || amount > kMaxSupply || supply > kMaxSupply - amount) return false;
        supply += amount;
        const uint16_t ownerLength = in.readBE<uint16_t>("snapshot owner length");
        if (ownerLength < 1 || ownerLength > MAX_OWNER_LENGTH) return false;
        if (in.remaining() < ownerLength + 5u) return false;
        std::string owner = in.readString(ownerLength, "snapshot owner");
        const uint32_t height = in.readBE<uint32_t>("snapshot entry height");
        const uint8_t flags = in.readU8("snapshot flags");
        if (flags > kChangeFlag || height > anchorHeight) return false;

        // Lowercase hex orders as its bytes do, and indexes are below 2^31.
        if (i > 0 && layout.ordered) {
            const int order = std::memcmp(previousTxid.data(), txid.data(), 32);
            layout.ordered = order < 0 || (order == 0 && previousIndex < outputIndex);
        }
        previousTxid = txid;
        previousIndex = outputIndex;

        const size_t before = set.size();
        set.emplace_hint(set.end(), UTXOPointer{orvane::hex::encodeLower(txid), static_cast<int32_t>(outputIndex)},
                         UTXOInfo{static_cast<int64_t>(amount), std::move(owner), static_cast<int32_t>(height),
                                  flags == kCoinbaseFlag, flags == kChangeFlag});
        if (set.size() == before) return false;  // the outpoint occurred before
    }
    return true;
}

// The state root of what was read: from the entries' bytes when they stand
// in the set's order (then they are its leaves in order), else from the set.
std::string rootOfRead(std::string_view bytes, const EntryLayout& layout, const UTXOSet& set) {
    if (!layout.ordered) return UtxoRoot::calculateUtxoRoot(set);
    const auto entries = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).subspan(HEADER_SIZE);
    return UtxoSnapshotRoot::rootOfEntries(entries, layout.offsets);
}

}  // namespace

std::string encode(int32_t height, const std::string& anchorHash, const std::string& utxoRoot, const UTXOSet& set) {
    Bytes32 hashBytes;
    Bytes32 rootBytes;
    if (!decodeHash(anchorHash, hashBytes) || !decodeHash(utxoRoot, rootBytes)) {
        throw std::runtime_error("Invalid snapshot anchor hash");
    }
    const std::optional<size_t> capacity = capacityWithinLimit(set);
    if (!capacity) {
        // A malformed entry is the first fault to name, as when writing.
        for (const auto& [outpoint, output] : set) (void)exportableTxid(outpoint, output);
        throw std::runtime_error("UTXO snapshot exceeds protocol limit");
    }
    std::string bytes = writeEntries(set, *capacity, nullptr);
    writeHeader(bytes, height, hashBytes, rootBytes, set.size());
    return bytes;
}

Body encodeBody(const UTXOSet& set) {
    const std::optional<size_t> capacity = capacityWithinLimit(set);
    if (!capacity) {
        // Too large to send: only the root is needed, to tell a drifted set
        // from one that is merely too large.
        try {
            return Body{{}, UtxoRoot::calculateUtxoRoot(set), set.size()};
        } catch (const std::runtime_error&) {
            refuseMalformedEntry();
        }
    }
    std::vector<size_t> offsets;
    offsets.reserve(set.size());
    std::string bytes = writeEntries(set, *capacity, &offsets);
    const auto entries = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()).subspan(HEADER_SIZE);
    std::string root = UtxoSnapshotRoot::rootOfEntries(entries, offsets);
    return Body{std::move(bytes), std::move(root), set.size()};
}

std::string finish(Body body, int32_t height, const std::string& anchorHash) {
    Bytes32 hashBytes;
    Bytes32 rootBytes;
    if (!decodeHash(anchorHash, hashBytes) || !decodeHash(body.utxoRoot, rootBytes)) {
        throw std::runtime_error("Invalid snapshot anchor hash");
    }
    if (body.bytes.empty()) throw std::runtime_error("UTXO snapshot exceeds protocol limit");
    writeHeader(body.bytes, height, hashBytes, rootBytes, body.entryCount);
    return std::move(body.bytes);
}

bool decode(std::string_view bytes, UTXOSet& out, Header& header) {
    if (bytes.size() < HEADER_SIZE || bytes.size() > MAX_SNAPSHOT_SIZE) return false;
    orvane::ByteReader in(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));

    // The header fits: its 78 bytes were checked above.
    if (in.readString(MAGIC.size(), "snapshot magic") != MAGIC) return false;
    if (in.readBE<uint16_t>("snapshot version") != VERSION) return false;
    const uint32_t height = in.readBE<uint32_t>("snapshot height");
    if (height >= kHeightLimit) return false;
    const auto anchorHash = in.readBytes(32, "snapshot anchor hash");
    const auto root = in.readBytes(32, "snapshot root");
    const uint32_t count = in.readBE<uint32_t>("snapshot entry count");
    if (count > MAX_ENTRY_COUNT || count > in.remaining() / ENTRY_FIXED_SIZE) return false;

    UTXOSet set;
    EntryLayout layout;
    if (!decodeEntries(in, count, height, set, layout) || !in.atEnd()) return false;

    const std::string claimedRoot = orvane::hex::encodeLower(root);
    try {
        if (rootOfRead(bytes, layout, set) != claimedRoot) return false;
    } catch (const std::runtime_error&) {
        return false;
    }

    out.swap(set);
    header = Header{static_cast<int32_t>(height), orvane::hex::encodeLower(anchorHash), claimedRoot, count};
    return true;
}

}  // namespace UtxoSnapshot
