// Node::performChainReorganization: switches the active chain to a pooled
// branch with strictly more work than the blocks above its fork point. Every
// check runs before the one store batch that swaps the blocks; after that
// write (and after a write that reported a failure yet reached the store),
// memory follows the store whatever happens next, so the node never keeps an
// old tip in memory over a new stored chain.
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <unordered_set>

#include "chain/forks/CumulativeWork.h"
#include "chain/store/DecimalText.h"
#include "chain/Node.h"
#include "chain/OrvaneNodeBoost.h"
#include "chain/store/StoreKeys.h"
#include "chain/utxo/UtxoRoot.h"

namespace {

// The outcome of the checks: everything memory takes over once the batch is written.
struct PreparedSwitch {
    std::vector<Block> oldSuffix;
    std::map<UTXOPointer, UTXOInfo> utxo;
    int64_t total = 0;
    // On a refusal: the branch position of the block the checks were judging,
    // or npos when the refusal concerns the branch as a whole.
    size_t judging = std::string::npos;
};

StoreBatch switchBatch(const std::vector<Block>& oldSuffix, const std::vector<Block>& branch, int64_t total) {
    StoreBatch batch;
    for (const Block& block : oldSuffix) {
        batch.remove(StoreKeys::block(block.index));
        batch.remove(StoreKeys::blockHash(block.hash));
        for (const Transaction& tx : block.transactions) batch.remove(StoreKeys::txIndex(tx.id));
    }
    // Later operations of a batch win: a height or transaction on both sides keeps the branch's value.
    for (const Block& block : branch) {
        const std::string height = std::to_string(block.index);
        batch.put(StoreKeys::block(block.index), block.toRawData());
        batch.put(StoreKeys::blockHash(block.hash), height);
        for (const Transaction& tx : block.transactions) batch.put(StoreKeys::txIndex(tx.id), height);
    }
    const Block& tip = branch.back();
    batch.put(LDB_KEY_LATEST_BLOCK_INDEX, std::to_string(tip.index));
    batch.put(LDB_KEY_TOTAL_MINED_SUPPLY, std::to_string(total));
    batch.put(LDB_KEY_VALIDATED_POWORV_TIP, tip.hash);
    batch.put(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, tip.hash);
    batch.put(LDB_KEY_BLOCK_HASH_INDEXED_TIP, tip.hash);
    return batch;
}

bool refuse(const std::string& line) {
    std::cerr << line << "\n";
    return false;
}

}  // namespace

// Every check of the branch; fills `out` on success. Throws what lookups,
// validation and the reward throw.
static bool checkBranch(Node& node, const std::vector<Block>& branch, PreparedSwitch& out) {
    const int32_t forkHeight = branch.front().index - 1;
    const Block fork = node.getBlockByIndex(forkHeight);
    if (fork.hash != branch.front().previousHash) {
        return refuse("[REORG] Candidate does not attach to its claimed fork height.");
    }
    if (node.latestBlock.index < forkHeight) return refuse("[REORG] Rejected invalid fork point above current tip.");

    for (int32_t h = forkHeight + 1; h <= node.latestBlock.index; ++h) out.oldSuffix.push_back(node.getBlockByIndex(h));
    if (CumulativeWork::chainWork(branch) <= CumulativeWork::chainWork(out.oldSuffix)) {
        return refuse("[REORG] Rejected branch without greater cumulative work.");
    }

    std::map<int, Block> historyOverrides;
    const Block* previous = &fork;
    for (const Block& block : branch) {
        out.judging = static_cast<size_t>(&block - branch.data());
        if (block.index != previous->index + 1 || block.previousHash != previous->hash ||
            !historyOverrides.emplace(block.index, block).second) {
            return refuse("[REORG] Rejected non-contiguous or duplicate branch.");
        }
        previous = &block;
    }
    out.judging = std::string::npos;

    // The kept prefix is replayed from block 0: nothing is cached between reorganisations.
    std::unordered_set<std::string> txIds;
    for (int32_t h = 0; h <= forkHeight; ++h) {
        const Block block = node.getBlockByIndex(h);
        for (const Transaction& tx : block.transactions) {
            if (!txIds.insert(tx.id).second) {
                return refuse("[REORG] Active prefix already contains duplicate transaction ids.");
            }
        }
        node.applyBlockToUTXOSet(block, out.utxo);
    }

    Block parent = fork;
    for (const Block& block : branch) {
        out.judging = static_cast<size_t>(&block - branch.data());
        const std::string index = std::to_string(block.index);
        std::cerr << "[REORG] Validating candidate block #" + index + "\n";
        OrvaneNodeBoost::logWithTimestamp("INFO", "Applying hardcore validations to chain reorganization...");
        if (!Block::hasValidChainConnection(block.hash, block.previousHash, block.index)) {
            OrvaneNodeBoost::logWithTimestamp(
                "ERROR", "REJECTING REORGANIZATION: Block failed hardcore chain connection validation!");
            return false;
        }
        if (!Block::isAllowedFork(block.index, block.timestamp)) {
            OrvaneNodeBoost::logWithTimestamp(
                "ERROR", "REJECTING REORGANIZATION: Block failed hardcore time-based fork validation!");
            return false;
        }
        OrvaneNodeBoost::logWithTimestamp("INFO", "Reorganization block #" + index + " passed all hardcore validations");
        for (const Transaction& tx : block.transactions) {
            if (!txIds.insert(tx.id).second) {
                return refuse("[REORG] Rejected branch reusing transaction id " + tx.id.substr(0, 12) + "... at block #" +
                              index + ".");
            }
        }
        if (!node.isBlockValid(block, parent, out.utxo, nullptr, &historyOverrides)) {
            return refuse("[REORG] \u274C Block #" + index + " validation failed during reorg");
        }
        parent = block;
    }
    out.judging = std::string::npos;

    int64_t total = node.totalMined;
    for (const Block& block : out.oldSuffix) {
        const int64_t reward = node.getBlockReward(block.index);
        if (reward < 0 || reward > total) return refuse("[REORG] Invalid total supply while removing old suffix.");
        total -= reward;
    }
    for (const Block& block : branch) {
        const int64_t reward = node.getBlockReward(block.index);
        if (reward < 0 || total > Block::MAX_SUPPLY - reward) {
            return refuse("[REORG] Candidate branch exceeds maximum supply.");
        }
        total += reward;
    }
    out.total = total;
    return true;
}

bool Node::performChainReorganization(const std::vector<Block>& branch, size_t* firstInvalid, bool* storeFault) {
    if (firstInvalid != nullptr) *firstInvalid = branch.size();
    if (storeFault != nullptr) *storeFault = false;
    // A failed read or a refused write says nothing about the branch: the
    // caller keeps it for another try instead of purging it.
    const auto noVerdict = [storeFault](const std::string& line) {
        if (storeFault != nullptr) *storeFault = true;
        return refuse(line);
    };
    if (branch.empty()) return false;
    std::cerr << "[REORG] [RECYCLE] Starting chain reorganization...\n"
              << "[REORG] [CHART] New chain length: " + std::to_string(branch.size()) + " blocks\n"
              << "[REORG] [TARGET] Target height: " + std::to_string(branch.back().index + 1) + "\n";
    if (branch.front().index - 1 < 0) return false;

    PreparedSwitch prepared;
    StoreStatus written;
    try {
        if (!checkBranch(*this, branch, prepared)) {
            if (firstInvalid != nullptr && prepared.judging < branch.size()) *firstInvalid = prepared.judging;
            return false;
        }
        written = db->write(switchBatch(prepared.oldSuffix, branch, prepared.total), false);
    } catch (const StoreReadError& e) {
        return noVerdict(std::string("[REORG] \u274C Exception during reorganization: ") + e.what());
    } catch (const std::exception& e) {
        return refuse(std::string("[REORG] \u274C Exception during reorganization: ") + e.what());
    }
    if (!written.ok) {
        std::cerr << "[REORG] Atomic database update failed: " << written.text << "\n";
        // A failed write may still have reached the store (an acknowledgement
        // lost on the way back): memory follows whatever the store holds.
        if (!storeHoldsTip(branch.back())) return noVerdict("[REORG] The branch stays pooled for another try.");
        std::cerr << "[REORG] The store holds the new branch although its write reported a failure; rebuilding "
                     "the chain state from the store.\n";
        if (!repairMemoryFromStore()) commitSwitchInMemory(std::move(prepared.utxo), prepared.total, branch.back());
    } else {
        commitSwitchInMemory(std::move(prepared.utxo), prepared.total, branch.back());
    }

    uint64_t resolved = 0;
    for (const Block& block : branch) resolved += removeOrphanUnlocked(block.hash) ? 1 : 0;
    orphanStats.recordResolved(resolved);

    try {
        returnDisconnectedTransactions(prepared.oldSuffix, branch);
    } catch (const std::exception& e) {
        std::cerr << "[REORG] Could not return disconnected transactions to the mempool: " << e.what() << "\n";
    }
    std::cerr << "[REORG] [OK] Chain reorganization completed successfully\n";
    return true;
}

void Node::commitSwitchInMemory(UTXOSet utxo, int64_t total, const Block& tip) {
    // The store holds the branch. From here nothing may leave memory on the
    // old chain: a failure repairs memory from the store and the
    // reorganisation still counts as done, because on disk it is.
    try {
        Block newTip = tip;  // the one step that can fail, taken before anything changes
        const std::lock_guard<std::mutex> utxoLock(utxoMutex);
        installUtxoState(std::move(utxo), total);
        lightWalletUtxoSet.clear();
        lightWalletHeight = -1;
        lightWalletBlockHash.clear();
        lightWalletUtxoRoot.clear();
        lightWalletWork.clear();
        latestBlock = std::move(newTip);
    } catch (const std::exception& e) {
        std::cerr << "[REORG] Memory update after the stored switch failed (" << e.what()
                  << "); rebuilding the chain state from the store.\n";
        if (!repairMemoryFromStore()) {
            std::cerr << "[REORG] Memory could not follow the store; it stays on the previous chain until a "
                         "restart.\n";
        }
    }
}

void Node::returnDisconnectedTransactions(const std::vector<Block>& oldSuffix, const std::vector<Block>& branch) {
    std::vector<Transaction> previousMempool;
    {
        const std::lock_guard<std::mutex> mempoolLock(mempoolMutex);
        previousMempool.swap(pendingTransactions);
        pendingTransactionBytes = 0;
        deferredRelayQueue.clear();
        deferredRelayFamily.clear();
        deferredRelayInFlight.clear();
        ++deferredRelayGeneration;
    }
    std::unordered_set<std::string> branchIds;
    for (const Block& block : branch) {
        for (const Transaction& tx : block.transactions) branchIds.insert(tx.id);
    }
    uint64_t returned = 0;
    for (const Block& block : oldSuffix) {
        for (const Transaction& tx : block.transactions) {
            // A coinbase has no inputs and dies with its block.
            if (tx.inputs.empty() || branchIds.contains(tx.id)) continue;
            if (addPendingTransaction(tx, false)) ++returned;
        }
    }
    for (const Transaction& tx : previousMempool) {
        if (!branchIds.contains(tx.id)) (void)addPendingTransaction(tx, false);
    }
    savePendingTransactions();
    if (returned > 0) {
        std::cerr << "[REORG] Returned " + std::to_string(returned) + " disconnected transaction(s) to the mempool.\n";
    }
}

bool Node::storeHoldsTip(const Block& tip) const {
    std::string tipText;
    int64_t height = -1;
    const StoreStatus status = db->get(LDB_KEY_LATEST_BLOCK_INDEX, tipText);
    if (status.notFound) return false;  // every write that moves the tip writes the record
    if (!status.ok) {
        std::cerr << "[REORG] Cannot tell whether the failed write reached the store: " << status.text << "\n";
        return false;
    }
    if (parseWholeDecimal(tipText, height) != DecimalParse::Ok || height != tip.index) return false;
    if (tip.index < 0) return true;  // an empty chain has no block to compare
    try {
        return getBlockByIndex(tip.index).hash == tip.hash;
    } catch (const std::exception& e) {
        std::cerr << "[REORG] Cannot tell whether the failed write reached the store: " << e.what() << "\n";
        return false;
    }
}

bool Node::repairMemoryFromStore() {
    std::string tipText;
    int64_t tip = -1;
    const StoreStatus status = db->get(LDB_KEY_LATEST_BLOCK_INDEX, tipText);
    if (!status.ok || parseWholeDecimal(tipText, tip) != DecimalParse::Ok || tip < -1 || tip > INT32_MAX) {
        std::cerr << "[REORG] Cannot read the stored tip to repair the chain state.\n";
        return false;
    }
    // Everything is read and replayed first and installed in one step, so
    // that a store failing halfway leaves memory whole, never a tip of one
    // chain over the set of another.
    Block storedTip;
    storedTip.index = -1;
    ReplayedUtxoState replayed;
    try {
        if (tip >= 0) storedTip = getBlockByIndex(static_cast<int>(tip));
        replayed = replayUtxoState(static_cast<int32_t>(tip));
        if (tip >= 0 && UtxoRoot::calculateUtxoRoot(replayed.set, treeLevelPool) != storedTip.stateRoot) {
            std::cerr << "[REORG] Replay of the stored chain failed while repairing the chain state.\n";
            return false;
        }
    } catch (const std::exception& e) {
        std::cerr << "[REORG] Repair from the store failed: " << e.what() << "\n";
        return false;
    }
    const std::lock_guard<std::mutex> utxoLock(utxoMutex);
    installUtxoState(std::move(replayed.set), replayed.mined);
    lightWalletUtxoSet.clear();
    lightWalletHeight = -1;
    lightWalletBlockHash.clear();
    lightWalletUtxoRoot.clear();
    lightWalletWork.clear();
    latestBlock = std::move(storedTip);
    return true;
}
