#include "chain/utxo/UtxoSnapshot.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <vector>

#include "chain/utxo/UtxoRoot.h"
#include "chain/utxo/UtxoSetWalk.h"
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

// Writes big-endian fields into a buffer sized in advance for all of them.
class FieldWriter {
public:
    explicit FieldWriter(std::string& buffer)
        : start_(reinterpret_cast<uint8_t*>(buffer.data())), at_(start_) {}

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

// The entries after the header, or nothing when one breaks a rule. Every
// length is held against the bytes left before it is used.
bool decodeEntries(orvane::ByteReader& in, uint32_t count, uint32_t anchorHeight, UTXOSet& set) {
    uint64_t supply = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (in.remaining() < ENTRY_FIXED_SIZE) return false;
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

        const size_t before = set.size();
        set.emplace_hint(set.end(), UTXOPointer{orvane::hex::encodeLower(txid), static_cast<int32_t>(outputIndex)},
                         UTXOInfo{static_cast<int64_t>(amount), std::move(owner), static_cast<int32_t>(height),
                                  flags == kCoinbaseFlag, flags == kChangeFlag});
        if (set.size() == before) return false;  // the outpoint occurred before
    }
    return true;
}

}  // namespace

std::string encode(int32_t height, const std::string& anchorHash, const std::string& utxoRoot, const UTXOSet& set) {
    Bytes32 hashBytes;
    Bytes32 rootBytes;
    if (!decodeHash(anchorHash, hashBytes) || !decodeHash(utxoRoot, rootBytes)) {
        throw std::runtime_error("Invalid snapshot anchor hash");
    }

    // An exportable entry has at most MAX_OWNER_LENGTH owner bytes. While that
    // bound fits the limit, one walk writes into a buffer of the bound and
    // trims it; only a set near the limit is measured first.
    size_t capacity = HEADER_SIZE + set.size() * (ENTRY_FIXED_SIZE + MAX_OWNER_LENGTH);
    if (capacity > MAX_SNAPSHOT_SIZE) {
        capacity = encodedSize(set);
        if (capacity > MAX_SNAPSHOT_SIZE) {
            // A malformed entry is the first fault to name, as when writing.
            for (const auto& [outpoint, output] : set) (void)exportableTxid(outpoint, output);
            throw std::runtime_error("UTXO snapshot exceeds protocol limit");
        }
    }

    std::string bytes = orvane::makeLargeZeroedString(capacity);
    FieldWriter out(bytes);
    out.text(MAGIC);
    out.be<uint16_t>(VERSION);
    out.be<uint32_t>(static_cast<uint32_t>(height));
    out.bytes(hashBytes);
    out.bytes(rootBytes);
    out.be<uint32_t>(static_cast<uint32_t>(set.size()));
    UtxoSetWalk::forEachEntry(set, [&out](const UTXOPointer& outpoint, const UTXOInfo& output) {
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
    if (!decodeEntries(in, count, height, set) || !in.atEnd()) return false;

    const std::string claimedRoot = orvane::hex::encodeLower(root);
    try {
        if (UtxoRoot::calculateUtxoRoot(set) != claimedRoot) return false;
    } catch (const std::runtime_error&) {
        return false;
    }

    out.swap(set);
    header = Header{static_cast<int32_t>(height), orvane::hex::encodeLower(anchorHash), claimedRoot, count};
    return true;
}

}  // namespace UtxoSnapshot
