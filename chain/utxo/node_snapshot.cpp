// Node: the UTXO snapshot of the active set (export for peers, the cache in
// the store and its restore at start-up) and the reader every caller shares.
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "chain/ChainStateLock.h"
#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "chain/utxo/UtxoSnapshot.h"
#include "common/ByteIO.h"

namespace {

[[noreturn]] void refuseEmptyChain() { throw std::runtime_error("Cannot export a snapshot for an empty chain"); }

// The anchor height and entry count in a snapshot's header (the export wrote it).
struct SnapshotHeadline {
    uint32_t height = 0;
    uint32_t entryCount = 0;
};

SnapshotHeadline headlineOf(const std::string& snapshot) {
    orvane::ByteReader in(std::span(reinterpret_cast<const uint8_t*>(snapshot.data()), snapshot.size()));
    (void)in.readBytes(UtxoSnapshot::MAGIC.size() + sizeof(uint16_t), "snapshot magic and version");
    SnapshotHeadline headline;
    headline.height = in.readBE<uint32_t>("snapshot height");
    (void)in.readBytes(64, "snapshot anchor hash and root");
    headline.entryCount = in.readBE<uint32_t>("snapshot entry count");
    return headline;
}

// Whether the rewards of heights 1 to `tipIndex` add up to `mined`, one
// halving epoch at a time (the heights of an epoch share one reward).
bool rewardsAddUpTo(int32_t tipIndex, int64_t mined) {
    constexpr int64_t kLastRewardedHeight = 33638400;
    const int64_t last = std::min<int64_t>(tipIndex, kLastRewardedHeight);
    int64_t sum = 0;
    for (int64_t first = 1; first <= last; first += Block::HALVING_INTERVAL_BLOCKS) {
        const int64_t epochEnd = std::min<int64_t>(last, first + Block::HALVING_INTERVAL_BLOCKS - 1);
        const int64_t reward = Block::INITIAL_BLOCK_REWARD >> ((first - 1) / Block::HALVING_INTERVAL_BLOCKS);
        const int64_t epochSum = reward * (epochEnd - first + 1);
        if (epochSum > Block::MAX_SUPPLY - sum) return false;
        sum += epochSum;
    }
    return sum == mined;
}

// The snapshot body of the active set, its root the one the set keeps for
// its blocks (leaf digests and inner levels hashed no more than a block's
// changes need). A set whose root cannot be taken goes to the encoder that
// hashes the written entries, which names the entry it cannot carry.
UtxoSnapshot::Body bodyOf(const ActiveUtxoSet& set) {
    std::string root;
    try {
        root = set.root();
    } catch (const std::exception&) {
        return UtxoSnapshot::encodeBody(set);
    }
    return UtxoSnapshot::encodeBody(set, std::move(root));
}

}  // namespace

std::string Node::exportUtxoSnapshot() {
    {
        const ChainUtxoLock chainState(*this);
        if (latestBlock.index < 0) refuseEmptyChain();
        // The entries are written once and their root taken from them; a set
        // that drifted from the tip's commitment is repaired and written again.
        UtxoSnapshot::Body body = bodyOf(utxoSet);
        if (body.utxoRoot == latestBlock.stateRoot) {
            return UtxoSnapshot::finish(std::move(body), latestBlock.index, latestBlock.hash);
        }
    }

    // The set has drifted from the tip's commitment: repair it (the repair
    // takes its own locks) and export what it left.
    if (!repairActiveChainStateIfNeeded()) {
        throw std::runtime_error("Cannot export UTXO state because automatic recovery failed");
    }
    const ChainUtxoLock chainState(*this);
    if (latestBlock.index < 0) refuseEmptyChain();
    UtxoSnapshot::Body body = bodyOf(utxoSet);
    if (body.utxoRoot != latestBlock.stateRoot) {
        throw std::runtime_error("Cannot export UTXO state after automatic recovery");
    }
    return UtxoSnapshot::finish(std::move(body), latestBlock.index, latestBlock.hash);
}

void Node::saveUTXOSet() {
    if (!db) return;
    int32_t tipIndex = -1;
    {
        const std::lock_guard chainLock(chainMutex);
        tipIndex = latestBlock.index;
    }
    if (tipIndex < 0) {
        // Nothing to cache; an empty chain never reads the cache back.
        (void)db->remove(LDB_KEY_LOCAL_UTXO_SNAPSHOT, false);
        return;
    }

    std::string snapshot;
    try {
        snapshot = exportUtxoSnapshot();
    } catch (const std::exception& error) {
        std::cerr << "[UTXO CACHE] Snapshot not saved: " << error.what() << '\n';
        return;
    }
    const StoreStatus status = db->put(LDB_KEY_LOCAL_UTXO_SNAPSHOT, snapshot, false);
    if (!status.ok) {
        std::cerr << "[UTXO CACHE] Could not save authenticated local snapshot: " << status.text << '\n';
        return;
    }
    // The snapshot's own anchor, not the tip read above: an export that had
    // to repair the state first may have rewound the chain in between.
    const SnapshotHeadline headline = headlineOf(snapshot);
    std::cerr << "[UTXO CACHE] Saved authenticated state for block #" << headline.height << " ("
              << headline.entryCount << " entries)." << '\n';
}

bool Node::parseUtxoSnapshot(const std::string& bytes, std::map<UTXOPointer, UTXOInfo>& out, UtxoSnapshotInfo& info) {
    out.clear();
    info = UtxoSnapshotInfo{};
    UtxoSnapshot::Header header;
    if (!UtxoSnapshot::decode(bytes, out, header)) return false;
    info = UtxoSnapshotInfo{header.height, header.blockHash, header.utxoRoot, "", header.entryCount};
    return true;
}

bool Node::importUtxoSnapshot(const std::string& bytes) {
    std::map<UTXOPointer, UTXOInfo> restored;
    UtxoSnapshotInfo info;
    if (!parseUtxoSnapshot(bytes, restored, info)) return false;

    const std::lock_guard chainLock(chainMutex);
    if (info.height != latestBlock.index) return false;  // anchored elsewhere: stale
    try {
        const Block anchor = getBlockByIndex(info.height);
        if (anchor.hash != info.blockHash || anchor.stateRoot != info.utxoRoot) return false;
    } catch (const std::exception&) {
        return false;  // an anchor that cannot be read authenticates nothing
    }
    const std::lock_guard utxoLock(utxoMutex);
    installUtxoState(std::move(restored), totalMined);
    return true;
}

bool Node::loadUTXOSet() {
    if (!db) return false;
    int32_t tipIndex = -1;
    int64_t mined = 0;
    {
        const std::lock_guard chainLock(chainMutex);
        tipIndex = latestBlock.index;
        mined = totalMined;
    }
    if (tipIndex < 0) return false;

    std::string cached;
    const StoreStatus status = db->get(LDB_KEY_LOCAL_UTXO_SNAPSHOT, cached);
    if (!status.ok) {
        if (!status.notFound) std::cerr << "[UTXO CACHE] Read failed: " << status.text << '\n';
        return false;
    }
    if (!importUtxoSnapshot(cached)) {
        std::cerr << "[UTXO CACHE] Stale or invalid snapshot rejected; replaying the chain." << '\n';
        return false;
    }
    if (!rewardsAddUpTo(tipIndex, mined)) {
        std::cerr << "[UTXO CACHE] Supply metadata mismatch; refusing cached state." << '\n';
        return false;
    }
    size_t entries = 0;
    {
        const std::lock_guard utxoLock(utxoMutex);
        entries = utxoSet.size();
    }
    std::cerr << "[UTXO CACHE] Loaded authenticated state for block #" << tipIndex << " (" << entries
              << " entries)." << '\n';
    return true;
}

bool Node::restoreUtxoSet() {
    int32_t tipIndex = -1;
    {
        const std::lock_guard chainLock(chainMutex);
        tipIndex = latestBlock.index;
    }
    if (tipIndex < 0) {
        const ChainUtxoLock chainState(*this);
        installUtxoState({}, totalMined);
        return false;
    }
    if (loadUTXOSet()) return false;
    try {
        rebuildUTXOSet();
        saveUTXOSet();
    } catch (const std::runtime_error& error) {
        // A stored block commits to a wrong root: the audit of the stored
        // roots finds it; any other failure ends the start.
        if (std::string_view(error.what()) != "Stored chain UTXO state root mismatch; automatic reset is forbidden") {
            throw;
        }
        std::cerr << "[CHAIN RECOVERY] Replayed tip state does not match the stored commitment; locating the first "
                     "invalid block.\n";
        return true;
    }
    return false;
}
