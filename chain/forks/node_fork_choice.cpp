// Node: fork choice over the orphan pool. Each pass of tryConnectOrphans
// first connects a pooled child of the tip; failing that it picks the pooled
// branch with the most work over the active blocks it would replace and
// reorganises onto it. Locks: chainMutex, then orphanMutex, then utxoMutex.
#include <iostream>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <string>

#include "chain/forks/CumulativeWork.h"
#include "chain/Node.h"
#include "chain/OrvaneNodeBoost.h"

namespace {

std::string first8(const std::string& text) { return text.substr(0, 8); }

}  // namespace

bool Node::trySimpleOrphanConnection() {
    const auto [begin, end] = orphanBlocks.equal_range(latestBlock.hash);
    if (begin == end) return false;

    const std::lock_guard<std::mutex> utxoLock(utxoMutex);
    auto chosen = begin;
    for (auto it = begin; it != end; ++it) {
        if (it->second.hash < chosen->second.hash) chosen = it;
    }
    // A candidate found invalid leaves the pool, so it is not tried again; one
    // the store failed for stays pooled for the next pass, since a failed
    // read or a refused write says nothing about the block.
    const Block candidate = chosen->second;
    const auto verdict = [this, &candidate] {
        removeOrphanUnlocked(candidate.hash);
        return false;
    };
    std::cerr << "[FORK-RESOLVER] [OK] Found orphan block #" + std::to_string(candidate.index) +
                     " that extends current chain tip\n";
    try {
        const Block parent = getLastBlock();
        OrvaneNodeBoost::logWithTimestamp("INFO", "Applying hardcore validations to orphan connection...");
        if (!Block::hasValidChainConnection(candidate.hash, candidate.previousHash, candidate.index)) {
            OrvaneNodeBoost::logWithTimestamp("ERROR",
                                              "REJECTING ORPHAN: Block failed hardcore chain connection validation!");
            return verdict();
        }
        if (!Block::isAllowedFork(candidate.index, candidate.timestamp)) {
            OrvaneNodeBoost::logWithTimestamp("ERROR",
                                              "REJECTING ORPHAN: Block failed hardcore time-based fork validation!");
            return verdict();
        }
        OrvaneNodeBoost::logWithTimestamp(
            "INFO", "Orphan block #" + std::to_string(candidate.index) + " passed all hardcore validations");

        UtxoOverlay next = utxoSet.view();
        if (blockHasActiveChainTransactionCollision(candidate)) return verdict();
        if (!isBlockValid(candidate, parent, next)) return verdict();
        if (!saveBlock(candidate)) {
            std::cerr << "[FORK-RESOLVER] Block #" << candidate.index
                      << " was not stored; it stays pooled for another try.\n";
            return false;
        }

        utxoSet.commit(std::move(next));
        if (candidate.index > 0) totalMined += getBlockReward(candidate.index);
        latestBlock = candidate;
    } catch (const StoreReadError& e) {
        std::cerr << "[FORK-RESOLVER] \u274C Exception during simple connection: " << e.what()
                  << "; the block stays pooled for another try.\n";
        return false;
    } catch (const std::exception& e) {
        std::cerr << "[FORK-RESOLVER] \u274C Exception during simple connection: " << e.what() << "\n";
        return verdict();
    }
    removeOrphanUnlocked(candidate.hash);
    orphanStats.recordResolved();
    // The block is stored and installed: a failed cleaning must not unwind
    // through the caller as if the connection had not happened.
    try {
        cleanMempoolForBlock(candidate);
    } catch (const std::exception& e) {
        OrvaneNodeBoost::logWithTimestamp("ERROR", "Mempool cleaning after block #" + std::to_string(candidate.index) +
                                                       " failed: " + e.what() + "; the block stays committed.");
    }
    return true;
}

std::vector<Block> Node::findBestCompetingChain() const {
    std::unordered_set<std::string> parentsOfPooled;
    for (const auto& [previousHash, block] : orphanBlocks) parentsOfPooled.insert(previousHash);

    std::vector<Block> best;
    CumulativeWork::Work bestAdvantage = 0;
    for (const auto& [previousHash, tip] : orphanBlocks) {
        if (parentsOfPooled.contains(tip.hash)) continue;  // only branch tips are candidates
        std::vector<Block> branch = buildChainFromOrphan(tip);
        if (branch.empty() || branch.front().index < 1) continue;
        try {
            const int32_t forkHeight = branch.front().index - 1;
            if (getBlockByIndex(forkHeight).hash != branch.front().previousHash) continue;
            std::vector<Block> activeSuffix;
            for (int32_t h = forkHeight + 1; h <= latestBlock.index; ++h) activeSuffix.push_back(getBlockByIndex(h));
            const CumulativeWork::Work branchWork = CumulativeWork::chainWork(branch);
            const CumulativeWork::Work activeWork = CumulativeWork::chainWork(activeSuffix);
            if (branchWork <= activeWork) continue;
            const CumulativeWork::Work advantage = branchWork - activeWork;
            if (best.empty() || advantage > bestAdvantage ||
                (advantage == bestAdvantage && tip.hash < best.back().hash)) {
                best = std::move(branch);
                bestAdvantage = advantage;
            }
        } catch (const std::exception& e) {
            std::cerr << "[FORK-RESOLVER] Cannot calculate candidate work: " << e.what() << "\n";
        }
    }
    return best;
}

void Node::tryConnectOrphans() {
    while (true) {
        bool progress = false;
        std::optional<Block> announce;
        std::optional<Block> newTip;  // for the debug log, whichever path installed it
        {
            const std::lock_guard<std::recursive_mutex> chainLock(chainMutex);
            const std::lock_guard<std::mutex> orphanLock(orphanMutex);
            if (orphanBlocks.empty()) return;
            std::cerr << "[FORK-RESOLVER] \U0001F517 Starting comprehensive fork resolution...\n"
                      << "[FORK-RESOLVER] \U0001F50D Current chain: height " + std::to_string(latestBlock.index + 1) +
                             ", tip: " + first8(latestBlock.hash) + "...\n"
                      << "[FORK-RESOLVER] \U0001F4E6 Orphan pool size: " + std::to_string(orphanBlocks.size()) +
                             " blocks\n";
            if (trySimpleOrphanConnection()) {
                std::cerr << "[INFO Node] Block " << latestBlock.index << " successfully ADDED to blockchain.\n"
                          << "[FORK-RESOLVER] [OK] Simple connection successful, will continue after releasing "
                             "locks...\n";
                newTip = latestBlock;
                progress = true;
            } else {
                std::cerr << "[FORK-RESOLVER] [RECYCLE] No simple connections found, analyzing competing chains...\n";
                const std::vector<Block> branch = findBestCompetingChain();
                if (branch.empty()) {
                    std::cerr << "[FORK-RESOLVER] [CHART] No competing chains found in orphan pool.\n";
                } else {
                    std::cerr << "[FORK-RESOLVER] \u2694\uFE0F FORK DETECTED!\n"
                              << "[FORK-RESOLVER]   Current chain height: " + std::to_string(latestBlock.index + 1) +
                                     "\n"
                              << "[FORK-RESOLVER]   Competing chain height: " +
                                     std::to_string(branch.back().index + 1) + "\n"
                              << "[FORK-RESOLVER]   Competing chain tip: " + first8(branch.back().hash) + "...\n"
                              << "[FORK-RESOLVER] Competing chain has more accumulated work. Initiating "
                                 "reorganization...\n";
                    size_t firstInvalid = branch.size();
                    bool storeFault = false;
                    if (performChainReorganization(branch, &firstInvalid, &storeFault)) {
                        for (const Block& block : branch) {
                            std::cerr << "[INFO Node] Block " << block.index << " successfully ADDED to blockchain.\n";
                        }
                        std::cerr << "[FORK-RESOLVER] Chain reorganization successful.\n";
                        announce = latestBlock;
                        newTip = latestBlock;
                        progress = true;
                    } else if (storeFault) {
                        // No verdict: the branch stays pooled and the next pass tries it again. This
                        // pass stops here, so a store that keeps failing does not spin the loop.
                        std::cerr << "[FORK-RESOLVER] Chain reorganization stopped by a store error; the branch "
                                     "stays pooled for another try.\n";
                    } else {
                        // A rejected branch is not tried again unless its blocks arrive anew. When one
                        // block was found invalid, only it and what was built on it go: the valid blocks
                        // below it stay candidates, and the next pass switches to them if they outweigh
                        // the active chain.
                        uint64_t removed = 0;
                        if (firstInvalid < branch.size()) {
                            removed = removeOrphanWithDescendantsUnlocked(branch[firstInvalid].hash);
                        } else {
                            for (const Block& block : branch) removed += removeOrphanUnlocked(block.hash) ? 1 : 0;
                        }
                        orphanStats.recordDiscarded(removed);
                        std::cerr << "[FORK-RESOLVER] Chain reorganization failed; removed " +
                                         std::to_string(removed) + " rejected candidate block(s) and continuing.\n";
                        progress = removed > 0 && !orphanBlocks.empty();
                    }
                }
            }
        }
        if (newTip) logNewTip(*newTip);
        ChainNetwork* network = networkNode.load();
        if (network != nullptr && announce) {
            std::cerr << "[PERF FORK-RESOLVER] Broadcasting new chain tip outside critical section...\n";
            network->broadcastNewBlock(*announce);
        }
        if (!progress) return;
        std::cerr << "[PERF FORK-RESOLVER] Continuing orphan resolution after releasing critical-section locks...\n";
    }
}
