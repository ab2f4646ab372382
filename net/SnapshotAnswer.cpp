#include "net/SnapshotAnswer.h"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "chain/UtxoSnapshot.h"
#include "common/ByteIO.h"
#include "crypto/hex.h"
#include "net/NetLog.h"
#include "net/StreamedUtxoRoot.h"

namespace orvane::net {

namespace {

constexpr uint32_t kIndexLimit = 0x80000000u;  // heights and output indexes stay below 2^31
constexpr uint8_t kHighestFlags = 2;
constexpr uint64_t kMaxSupply = static_cast<uint64_t>(Block::MAX_SUPPLY);

struct SnapshotHeader {
    uint32_t height = 0;
    std::string blockHash;  // lowercase hex
    std::string root;       // lowercase hex
    uint32_t count = 0;
};

// The header, when its fields and the entry count fit the format.
bool readHeader(ByteReader& in, size_t size, SnapshotHeader& header) {
    using namespace UtxoSnapshot;
    if (size < HEADER_SIZE || size > MAX_SNAPSHOT_SIZE) return false;
    if (in.readString(MAGIC.size(), "snapshot magic") != MAGIC) return false;
    if (in.readBE<uint16_t>("snapshot version") != VERSION) return false;
    header.height = in.readBE<uint32_t>("snapshot height");
    header.blockHash = hex::encodeLower(in.readBytes(32, "snapshot anchor hash"));
    header.root = hex::encodeLower(in.readBytes(32, "snapshot root"));
    header.count = in.readBE<uint32_t>("snapshot entry count");
    return header.height < kIndexLimit && header.count <= MAX_ENTRY_COUNT &&
           header.count <= in.remaining() / ENTRY_FIXED_SIZE;
}

// Entries come in set order, by txid bytes and then by output index, each
// outpoint once.
bool follows(std::span<const uint8_t> previousTxid, uint32_t previousIndex, std::span<const uint8_t> txid,
             uint32_t outputIndex) {
    const auto order =
        std::lexicographical_compare_three_way(previousTxid.begin(), previousTxid.end(), txid.begin(), txid.end());
    return order < 0 || (order == 0 && previousIndex < outputIndex);
}

// Reads the entries into `root`; false at the first that breaks a rule of
// the format, repeats an outpoint or comes before the one it follows.
bool readEntries(ByteReader& in, const SnapshotHeader& header, StreamedUtxoRoot& root) {
    using namespace UtxoSnapshot;
    uint64_t supply = 0;
    std::span<const uint8_t> previousTxid;
    uint32_t previousIndex = 0;
    for (uint32_t i = 0; i < header.count; ++i) {
        if (in.remaining() < ENTRY_FIXED_SIZE) return false;
        const std::span<const uint8_t> txid = in.readBytes(32, "snapshot txid");
        const uint32_t outputIndex = in.readBE<uint32_t>("snapshot output index");
        const uint64_t amount = in.readBE<uint64_t>("snapshot amount");
        const uint16_t ownerLength = in.readBE<uint16_t>("snapshot owner length");
        if (outputIndex >= kIndexLimit || amount < 1 || amount > kMaxSupply || supply > kMaxSupply - amount ||
            ownerLength < 1 || ownerLength > MAX_OWNER_LENGTH || in.remaining() < ownerLength + 5u) {
            return false;
        }
        supply += amount;
        const std::span<const uint8_t> owner = in.readBytes(ownerLength, "snapshot owner");
        const uint32_t height = in.readBE<uint32_t>("snapshot entry height");
        const uint8_t flags = in.readU8("snapshot flags");
        if (flags > kHighestFlags || height > header.height) return false;
        if (i > 0 && !follows(previousTxid, previousIndex, txid, outputIndex)) return false;
        previousTxid = txid;
        previousIndex = outputIndex;
        root.addEntry(std::span<const uint8_t, 32>(txid.data(), 32), outputIndex, amount,
                      std::string_view(reinterpret_cast<const char*>(owner.data()), owner.size()), height, flags);
    }
    return in.atEnd();
}

// Whether the snapshot is well formed and its entries give the root it states.
bool isAuthenticSnapshot(std::string_view snapshot, SnapshotHeader& header) {
    ByteReader in(std::span(reinterpret_cast<const uint8_t*>(snapshot.data()), snapshot.size()));
    try {
        if (!readHeader(in, snapshot.size(), header)) return false;
        StreamedUtxoRoot root;
        return readEntries(in, header, root) && root.finish() == header.root;
    } catch (const std::runtime_error&) {
        return false;  // a field cut short: every length is checked first, so this is a last guard
    }
}

}  // namespace

bool snapshotFitsAnchor(std::string_view snapshot, const Block& anchor) {
    SnapshotHeader header;
    if (!isAuthenticSnapshot(snapshot, header)) {
        netLog("[LIGHT WALLET] Rejected malformed or unauthenticated UTXO snapshot.");
        return false;
    }
    if (static_cast<int64_t>(header.height) != anchor.index || header.blockHash != anchor.hash ||
        header.root != anchor.stateRoot) {
        netLog("[LIGHT WALLET] Snapshot anchor does not match the verified tip block.");
        return false;
    }
    return true;
}

}  // namespace orvane::net
