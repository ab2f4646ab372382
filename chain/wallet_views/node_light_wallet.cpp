// Node: the light-wallet state, a UTXO set installed from a peer's snapshot
// and anchored at an authenticated block above the local tip, and the
// queries that report it.
#include <iostream>
#include <mutex>

#include "chain/ChainClock.h"
#include "chain/ChainStateLock.h"
#include "chain/forks/CumulativeWork.h"
#include "chain/startup/Genesis.h"
#include "chain/Node.h"

namespace {

// The bound is inclusive: an anchor stamped 7200 seconds ahead of chainUnixTime() passes, one
// stamped 7201 seconds ahead is refused.
constexpr int64_t kMaxAnchorFutureSeconds = 7200;

// The anchor agrees with what the snapshot claims and with its own body.
bool anchorMatchesSnapshot(const Block& anchor, const Node::UtxoSnapshotInfo& info) {
    return anchor.index == info.height && anchor.hash == info.blockHash && anchor.stateRoot == info.utxoRoot &&
           anchor.version == 1 && anchor.calculateMerkleRoot() == anchor.merkleRoot;
}

// Compares whole encodings with a locally built block 0, so a difference in any encoded field
// fails, even where the claimed hash agrees.
bool isCanonicalGenesis(const Block& anchor) {
    try {
        return anchor.toRawData() == Genesis::buildAlphaBlock().toRawData();
    } catch (const std::exception&) {
        return false;  // a block that cannot be encoded is not block 0
    }
}

// The anchor's proof-of-work hash is its hash and meets its own bits.
bool anchorHasValidWork(const Block& anchor) {
    std::string powHash;
    try {
        powHash = anchor.calculateHashPoWOrV();
    } catch (const std::exception& error) {
        std::cerr << "[LIGHT WALLET] PoWOrV anchor verification failed: " << error.what() << '\n';
        return false;
    }
    // The recomputed hash must equal the claimed one before the target test counts, or work done
    // for other contents could vouch for this anchor.
    if (powHash != anchor.hash || !Block::isHashBelowTarget(powHash, Block::bitsToTarget(anchor.getBits()))) {
        std::cerr << "[LIGHT WALLET] Snapshot anchor has invalid proof of work." << '\n';
        return false;
    }
    return true;
}

}  // namespace

bool Node::getLightWalletSnapshotInfo(UtxoSnapshotInfo& info) const {
    // Cleared before the test, so a false return leaves default values and not what the caller
    // passed in.
    info = UtxoSnapshotInfo{};
    const ChainUtxoLock chainState(*this);
    // The same test as in hasUsableLightWalletState. A stored state stops being reported once the
    // local tip reaches it: with both at height 100 the answer is false.
    if (!(latestBlock.index < lightWalletHeight && !lightWalletUtxoSet.empty())) return false;
    info = UtxoSnapshotInfo{lightWalletHeight, lightWalletBlockHash, lightWalletUtxoRoot, lightWalletWork,
                            lightWalletUtxoSet.size()};
    return true;
}

bool Node::hasUsableLightWalletState() const {
    const ChainUtxoLock chainState(*this);
    return latestBlock.index < lightWalletHeight && !lightWalletUtxoSet.empty();
}

// Everything up to the first lock works on locals, so a rejected snapshot leaves the node
// untouched. True means the node needs nothing more from this snapshot, which includes two cases
// where nothing is installed.
bool Node::installLightWalletSnapshot(const std::string& snapshot, const Block& anchor,
                                      const std::string& cumulativeWork) {
    std::map<UTXOPointer, UTXOInfo> installed;
    UtxoSnapshotInfo info;
    if (!parseUtxoSnapshot(snapshot, installed, info)) {
        std::cerr << "[LIGHT WALLET] Rejected malformed or unauthenticated UTXO snapshot." << '\n';
        return false;
    }
    if (!CumulativeWork::isPositiveDecimal(cumulativeWork)) return false;
    if (!anchorMatchesSnapshot(anchor, info)) {
        std::cerr << "[LIGHT WALLET] Snapshot anchor does not match the verified tip block." << '\n';
        return false;
    }
    // Block 0 has no parent hash to check, so it is compared with the built genesis block instead.
    if (anchor.index != 0) {
        if (anchor.previousHash.size() != 64) return false;
    } else if (!isCanonicalGenesis(anchor)) {
        std::cerr << "[LIGHT WALLET] Rejected non-canonical block 0 anchor." << '\n';
        return false;
    }
    if (anchor.timestamp > chainUnixTime() + kMaxAnchorFutureSeconds ||
        !Block::isValidAgainstCheckpoints(anchor.index, anchor.hash, anchor.timestamp)) {
        std::cerr << "[LIGHT WALLET] Snapshot anchor violates timestamp/checkpoint rules." << '\n';
        return false;
    }
    if (!anchorHasValidWork(anchor)) return false;

    const std::lock_guard chainLock(chainMutex);
    // The tip is read only under chainMutex, because it may have advanced while the anchor was
    // being checked.
    if (latestBlock.index >= info.height) return true;  // the active chain covers it already
    {
        const std::lock_guard utxoLock(utxoMutex);
        // A first installation has nothing to beat. After that the same block and root succeed
        // without a change, and any other snapshot needs more work: against a held 500, an offered
        // 500 is refused and 501 replaces it.
        if (!lightWalletBlockHash.empty() && !lightWalletWork.empty()) {
            if (lightWalletBlockHash == info.blockHash && lightWalletUtxoRoot == info.utxoRoot) return true;
            if (CumulativeWork::compare(cumulativeWork, lightWalletWork) <= 0) {
                std::cerr << "[LIGHT WALLET] Refusing snapshot replacement without strictly greater cumulative "
                             "PoWOrV work."
                          << '\n';
                return false;
            }
        }
        // The set and its four describing fields change together under utxoMutex, so a reader
        // holding the locks cannot pair a new set with an old height. The old set moves into the
        // local map and is freed after both locks are released.
        lightWalletUtxoSet.swap(installed);
        lightWalletHeight = info.height;
        lightWalletBlockHash = info.blockHash;
        lightWalletUtxoRoot = info.utxoRoot;
        lightWalletWork = cumulativeWork;
    }
    // Runs after the inner scope has released utxoMutex, with chainMutex still held.
    revalidateMempoolAfterStateRecovery(false);  // the mempool's base changed
    std::cerr << "[LIGHT WALLET] Installed authenticated state at block #" << info.height << " with "
              << info.utxoCount << " UTXOs. Historical sync continues independently." << '\n';
    return true;
}
