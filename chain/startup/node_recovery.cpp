// Node: state recovery. The UTXO set is derived data that every block
// commits to through its state root, so the node rebuilds it by replaying
// the stored chain, repairs it when it drifted from the tip's commitment,
// and cuts the chain back when a stored block's own commitment is wrong.
// Nothing here deletes the database: removed blocks can be kept under
// quarantine keys, and a state that cannot be made to match is refused.
// A replay is made beside the active state and installed whole, after every
// read it needs, so a store that fails a read never leaves memory in part
// replayed, nor a store cut by a rewind whose new state was never read.
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/ChainStateLock.h"
#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "chain/utxo/UtxoRoot.h"

namespace {

const std::string kRootMismatch = "Stored chain UTXO state root mismatch; automatic reset is forbidden";

std::string orvText(int64_t orvlings) {
    std::ostringstream out;
    out << static_cast<double>(orvlings) / 1e9;
    return out.str();
}

Block emptyTip() {
    Block tip;
    tip.index = -1;
    return tip;
}

void reportRebuilt(size_t entries, int64_t mined) {
    std::cerr << "[INFO Node] UTXO set rebuilt successfully. Current size: " << entries
              << ", Total mined: " << orvText(mined) << " ORV.\n";
}

}  // namespace

void Node::rebuildUTXOSet() {
    const ChainUtxoLock chainState(*this);
    if (latestBlock.index < 0) {
        installUtxoState({}, 0);
        std::cerr << "[INFO Node] Chain is empty. No UTXO set rebuilding is needed.\n";
        return;
    }

    std::cerr << "[INFO Node] Rebuilding UTXO set from blockchain history...\n";
    // Replayed beside the active state: a store that fails halfway leaves
    // admission judging against the whole old state, not a part of the new.
    ReplayedUtxoState replayed = replayUtxoState(latestBlock.index);
    reportRebuilt(replayed.set.size(), replayed.mined);
    const bool matches = UtxoRoot::calculateUtxoRoot(replayed.set, treeLevelPool) == latestBlock.stateRoot;
    // A replay that misses the tip's root is still what the stored blocks
    // give; it stays in memory for the caller that locates the first bad block.
    installUtxoState(std::move(replayed.set), replayed.mined);
    if (!matches) throw std::runtime_error(kRootMismatch);
}

Node::ReplayedUtxoState Node::replayUtxoState(int32_t tip) const {
    const std::lock_guard chainLock(chainMutex);
    ReplayedUtxoState replayed;
    // Only the active chain counts: blocks stored above the tip (a successor
    // the start-up refused, a crash's leftovers) are not part of its state.
    for (int32_t height = 0; height <= tip; ++height) {
        Block block;
        try {
            block = getBlockByIndex(height);
        } catch (const StoreReadError& error) {
            throw StoreReadError::atBlock(height, error);
        } catch (const BlockNotFound&) {
            break;  // the root check tells the gap
        }
        applyBlockToUTXOSet(block, replayed.set);
        if (height > 0) replayed.mined += getBlockReward(height);
    }
    return replayed;
}

void Node::installUtxoState(UTXOSet set, int64_t mined) {
    utxoSet = std::move(set);  // its leaf digests are rebuilt from it before the next root
    totalMined = mined;
}

bool Node::repairActiveChainStateIfNeeded(bool* repaired) {
    if (repaired != nullptr) *repaired = false;
    const std::lock_guard repairLock(stateRepairMutex);
    const std::lock_guard chainLock(chainMutex);
    if (latestBlock.index < 0) return true;

    std::string root;
    try {
        const std::lock_guard utxoLock(utxoMutex);
        root = utxoSet.root();
    } catch (const std::exception& error) {
        std::cerr << "[STATE RECOVERY] Cannot inspect active UTXO state: " << error.what() << "\n";
        return false;
    }
    if (root == latestBlock.stateRoot) return true;

    std::cerr << "[STATE RECOVERY] Active UTXO state does not match block #" << latestBlock.index
              << ". Stored=" << latestBlock.stateRoot << ", memory=" << root
              << ". Starting automatic deterministic recovery.\n";
    try {
        const int32_t firstBad = findFirstUtxoStateRootMismatchHeight();
        if (firstBad == 0) {
            std::cerr << "[STATE RECOVERY] Canonical Block 0 is inconsistent; automatic recovery is forbidden.\n";
            return false;
        }
        if (firstBad < 0) {
            std::cerr << "[STATE RECOVERY] Stored chain is valid; rebuilding the derived UTXO state in place.\n";
            rebuildUTXOSet();
            revalidateMempoolAfterStateRecovery(true);
            saveUTXOSet();
            const StoreStatus marked = db->put(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, latestBlock.hash, false);
            if (!marked.ok) {
                std::cerr << "[STATE RECOVERY] Could not persist repaired state marker: " << marked.text << "\n";
                return false;
            }
        } else {
            std::cerr << "[STATE RECOVERY] Quarantining invalid suffix from block #" << firstBad
                      << " and rewinding to valid block #" << (firstBad - 1) << ".\n";
            if (!rewindToBlock(firstBad - 1, true)) return false;
        }

        const std::lock_guard utxoLock(utxoMutex);
        if (latestBlock.index >= 0 && utxoSet.root() != latestBlock.stateRoot) {
            std::cerr << "[STATE RECOVERY] Repaired state still does not match the active tip; refusing mining and "
                         "snapshot service.\n";
            return false;
        }
    } catch (const StoreReadError& error) {
        // Every step reads before it changes anything, so a failed read
        // leaves store and memory as they were: nothing is judged on it.
        std::cerr << "[STATE RECOVERY] The store failed a read; nothing was changed: " << error.what() << "\n";
        return false;
    } catch (const std::exception& error) {
        std::cerr << "[STATE RECOVERY] Automatic recovery failed safely: " << error.what() << "\n";
        return false;
    }
    std::cerr << "[STATE RECOVERY] Active state repaired at block #" << latestBlock.index
              << ". Synchronization and mining may continue automatically.\n";
    if (repaired != nullptr) *repaired = true;
    return true;
}

bool Node::rewindToBlock(int32_t target, bool quarantine) {
    const std::lock_guard chainLock(chainMutex);
    const int32_t tip = latestBlock.index;
    if (target < -1 || target > tip) {
        std::cerr << "[ERROR Node] Invalid index for rewind: " << target << "\n";
        return false;
    }
    std::cerr << "[INFO Node] Rewinding blockchain from index " << tip << " to index " << target << ".\n";

    // Everything the rewind needs, the replay of the kept chain included, is
    // read before its one write: a store that fails a read leaves store and
    // memory as they were, and memory never depends on a read after the cut.
    StoreBatch batch;
    Block newTip = emptyTip();
    ReplayedUtxoState replayed;
    bool matches = true;
    try {
        if (!collectRewindBatch(target, quarantine, batch, newTip)) return false;
        replayed = replayUtxoState(target);
        matches = target < 0 || UtxoRoot::calculateUtxoRoot(replayed.set, treeLevelPool) == newTip.stateRoot;
    } catch (const StoreReadError& error) {
        std::cerr << "[FATAL ERROR Node] Rewind refused, nothing was changed: " << error.what() << "\n";
        return false;
    }

    const StoreStatus written = db->write(batch, false);
    if (!written.ok) {
        std::cerr << "[FATAL ERROR Node] Could not apply batch delete during rewind: " << written.text << "\n";
        // A failed write may still have landed: memory follows the store's
        // tip, or the node would keep a tip the store no longer holds.
        if (!storeHoldsTip(newTip)) return false;
        std::cerr << "[INFO Node] The store holds the rewound chain although its write reported a failure; "
                     "memory follows it.\n";
    }
    std::cerr << "[INFO Node] Blockchain successfully rewound. New chain size: " << (target + 1) << "\n"
              << "[INFO Node] Rebuilding UTXO set after rewind.\n";
    {
        const std::lock_guard utxoLock(utxoMutex);
        if (target < 0) {
            std::cerr << "[INFO Node] Chain is empty. No UTXO set rebuilding is needed.\n";
        } else {
            std::cerr << "[INFO Node] Rebuilding UTXO set from blockchain history...\n";
            reportRebuilt(replayed.set.size(), replayed.mined);
        }
        latestBlock = std::move(newTip);
        installUtxoState(std::move(replayed.set), replayed.mined);
    }
    revalidateMempoolAfterStateRecovery(true);
    saveTotalMinedSupply();
    if (!matches) throw std::runtime_error(kRootMismatch);
    markRewoundTip();
    return true;
}

bool Node::collectRewindBatch(int32_t target, bool quarantine, StoreBatch& batch, Block& newTip) const {
    std::unordered_map<std::string, int32_t> removedIds;  // id -> the kept height that holds it, or -1
    for (int32_t height = latestBlock.index; height > target; --height) {
        Block block;
        try {
            block = getBlockByIndex(height);
        } catch (const StoreReadError& error) {
            // Skipping it would leave the block stored above the cut, neither
            // kept nor quarantined, for the next start to take back.
            throw StoreReadError::atBlock(height, error);
        } catch (const std::exception& error) {
            std::cerr << "[WARN Node] Could not find block " << height
                      << " during rewind to delete. It might already be gone. " << error.what() << "\n";
            continue;
        }
        for (const Transaction& tx : block.transactions) {
            batch.remove(StoreKeys::txIndex(tx.id));
            removedIds.emplace(tx.id, -1);
        }
        if (quarantine) batch.put(StoreKeys::quarantinedBlock(height, block.hash), block.toRawData());
        batch.remove(StoreKeys::block(height));
        batch.remove(StoreKeys::blockHash(block.hash));
        std::cerr << "[DEBUG rewindToBlock] Marked block " << height << " and its " << block.transactions.size()
                  << " tx indexes for deletion.\n";
    }
    batch.put(LDB_KEY_LATEST_BLOCK_INDEX, std::to_string(target));

    if (target < 0) {
        batch.remove(LDB_KEY_BLOCK_HASH_INDEXED_TIP);
        return true;
    }
    try {
        newTip = getBlockByIndex(target);
    } catch (const std::exception& error) {
        std::cerr << "[FATAL ERROR Node] Cannot anchor block-hash index after rewind: " << error.what() << "\n";
        return false;
    }
    batch.put(LDB_KEY_BLOCK_HASH_INDEXED_TIP, newTip.hash);
    // A transaction id that a removed block shares with a kept one (a
    // repeated id is what some rewinds remove) keeps its index, pointing at
    // the kept block.
    if (!removedIds.empty()) reindexKeptTransactions(target, removedIds, batch);
    return true;
}

void Node::markRewoundTip() {
    if (latestBlock.index < 0) {
        (void)db->remove(LDB_KEY_VALIDATED_POWORV_TIP, false);
        (void)db->remove(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, false);
        return;
    }
    saveUTXOSet();
    // The next start audits the proof of work of the new tip again; its
    // state roots were just replayed.
    const StoreStatus cleared = db->remove(LDB_KEY_VALIDATED_POWORV_TIP, false);
    if (!cleared.ok && !cleared.notFound) {
        std::cerr << "[WARN Node] Could not clear the old validated-tip marker: " << cleared.text << "\n";
    }
    const StoreStatus marked = db->put(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, latestBlock.hash, false);
    if (!marked.ok) std::cerr << "[WARN Node] Could not persist repaired state-tip marker: " << marked.text << "\n";
}

void Node::reindexKeptTransactions(int32_t target, std::unordered_map<std::string, int32_t>& removedIds,
                                   StoreBatch& batch) const {
    for (int32_t height = 0; height <= target; ++height) {
        Block block;
        try {
            block = getBlockByIndex(height);
        } catch (const StoreReadError& error) {
            throw StoreReadError::atBlock(height, error);  // a skipped block would drop an index it still holds
        } catch (const std::exception&) {
            continue;  // a missing or undecodable kept block fails the replay that follows
        }
        for (const Transaction& tx : block.transactions) {
            if (const auto removed = removedIds.find(tx.id); removed != removedIds.end()) removed->second = height;
        }
    }
    // Later operations of a batch win, so these puts override the deletes above.
    for (const auto& [id, keptHeight] : removedIds) {
        if (keptHeight >= 0) batch.put(StoreKeys::txIndex(id), std::to_string(keptHeight));
    }
}
