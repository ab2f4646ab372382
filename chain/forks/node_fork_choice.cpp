// Node: fork choice over the orphan pool. Each pass of tryConnectOrphans
// first connects a pooled child of the tip; failing that it picks the pooled
// branch with the most work over the active blocks it would replace and
// reorganises onto it. A branch is judged once, when a block joins it or the
// chain moves onto the block it waits for: one that cannot win is passed
// over without a read on every later pass, and ages out of the pool once it
// lies deep below the tip. Locks: chainMutex, then orphanMutex, then utxoMutex.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/ChainClock.h"
#include "chain/forks/CumulativeWork.h"
#include "chain/forks/ForkReads.h"
#include "chain/Node.h"
#include "chain/OrvaneNodeBoost.h"

namespace {

using CumulativeWork::Work;
using CumulativeWork::WorkByBits;

std::string first8(const std::string& text) { return text.substr(0, 8); }

enum class Verdict {
    Wins,       // more work than the active blocks above its fork
    CannotWin,  // attached, but no more work than those blocks
    Waiting,    // not attached to the active chain
    Unknown,    // the store could not say
};

struct Judgement {
    Verdict verdict = Verdict::Unknown;
    int32_t forkHeight = 0;
    Work advantage = 0;
    std::vector<const Block*> branch;  // from the first block above the fork up to the tip
    std::string error;                 // Unknown: why
};

// The pooled blocks below `tip` and `tip` itself, lowest first, followed by
// reference through pooled parents one height below each.
std::vector<const Block*> pooledBranch(const Node& node, const Block& tip) {
    std::vector<const Block*> path{&tip};
    while (true) {
        const Block& low = *path.back();
        const auto parent = node.orphanIndex.find(low.previousHash);
        if (parent == node.orphanIndex.end() ||
            static_cast<int64_t>(parent->second->second.index) != static_cast<int64_t>(low.index) - 1) {
            break;
        }
        path.push_back(&parent->second->second);
    }
    std::reverse(path.begin(), path.end());
    return path;
}

Judgement judgeBranch(const Node& node, const Block& tip) {
    Judgement judged;
    judged.branch = pooledBranch(node, tip);
    const Block& root = *judged.branch.front();
    judged.forkHeight = root.index - 1;
    try {
        if (!ForkReads::attachesToActiveChain(node, root)) {
            judged.verdict = Verdict::Waiting;
            return judged;
        }
        WorkByBits work;
        Work branchWork = 0;
        for (const Block* block : judged.branch) branchWork += work.of(*block);
        const Work active = ForkReads::activeWorkAbove(node, judged.forkHeight, branchWork);
        if (active >= branchWork) {
            judged.verdict = Verdict::CannotWin;
            return judged;
        }
        judged.verdict = Verdict::Wins;
        judged.advantage = branchWork - active;
    } catch (const std::exception& e) {
        judged.verdict = Verdict::Unknown;
        judged.error = e.what();
    }
    return judged;
}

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
        orphanJudgements.noteInstalledTip(candidate.hash, candidate.previousHash);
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
    BranchJudgements& memo = orphanJudgements;
    const std::vector<std::string> open(memo.unjudged.begin(), memo.unjudged.end());
    const int64_t now = chainUnixTime();
    std::optional<Judgement> best;
    for (const std::string& hash : open) {
        const auto found = orphanIndex.find(hash);
        if (found == orphanIndex.end() || orphanBlocks.contains(hash)) {
            memo.unjudged.erase(hash);  // gone, or no longer a branch tip
            continue;
        }
        Judgement judged = judgeBranch(*this, found->second->second);
        switch (judged.verdict) {
            case Verdict::Unknown:
                std::cerr << "[FORK-RESOLVER] Cannot calculate candidate work: " << judged.error << "\n";
                break;  // a store error is no verdict: judged again next pass
            case Verdict::CannotWin:
            case Verdict::Waiting:
                memo.unjudged.erase(hash);
                memo.settled.insert_or_assign(hash, BranchJudgements::Settled{judged.forkHeight,
                                                                              now + kStaleBranchAgeSeconds});
                memo.ageing.emplace_back(now + kStaleBranchAgeSeconds, hash);
                break;
            case Verdict::Wins:
                if (!best || judged.advantage > best->advantage ||
                    (judged.advantage == best->advantage && hash < best->branch.back()->hash)) {
                    best = std::move(judged);
                }
                break;
        }
    }
    std::vector<Block> branch;
    if (best) {
        branch.reserve(best->branch.size());
        for (const Block* block : best->branch) branch.push_back(*block);
    }
    return branch;
}

void Node::reopenBranchesFromUnlocked(const std::string& hash) const {
    std::vector<std::string> stack{hash};
    while (!stack.empty()) {
        const std::string current = std::move(stack.back());
        stack.pop_back();
        const auto [begin, end] = orphanBlocks.equal_range(current);
        if (begin == end) {
            if (orphanIndex.contains(current)) orphanJudgements.unjudged.insert(current);
            continue;
        }
        for (auto it = begin; it != end; ++it) stack.push_back(it->second.hash);
    }
}

void Node::followTipInJudgementsUnlocked() {
    BranchJudgements& memo = orphanJudgements;
    bool forward = !memo.tipsOverflowed;
    std::string last = memo.judgedTip;
    for (const auto& [hash, previousHash] : memo.tipsSinceJudged) {
        if (previousHash != last) forward = false;
        last = hash;
    }
    if (last != latestBlock.hash) forward = false;
    const auto installed = std::move(memo.tipsSinceJudged);
    memo.tipsSinceJudged.clear();
    memo.tipsOverflowed = false;
    memo.judgedTip = latestBlock.hash;
    if (forward) {
        // Work above every height below the old tip only grew: a branch that
        // could not win still cannot. Only those waiting on a new tip change.
        for (const auto& [hash, previousHash] : installed) {
            if (removeOrphanUnlocked(hash)) orphanStats.recordResolved();  // a pooled copy joined the chain
            const auto [begin, end] = orphanBlocks.equal_range(hash);
            std::vector<std::string> children;
            for (auto it = begin; it != end; ++it) children.push_back(it->second.hash);
            for (const std::string& child : children) reopenBranchesFromUnlocked(child);
        }
        return;
    }
    // A reorganisation or a rewind: what was read of the active chain may be
    // wrong now, so every branch is judged again.
    memo.unjudged.clear();
    memo.settled.clear();
    memo.ageing.clear();
    memo.rootAttached.clear();
    memo.activeWorkAbove.clear();
    for (const auto& [previousHash, block] : orphanBlocks) {
        if (!orphanBlocks.contains(block.hash)) memo.unjudged.insert(block.hash);
    }
}

void Node::ageOutStaleBranchesUnlocked() {
    BranchJudgements& memo = orphanJudgements;
    const int64_t now = chainUnixTime();
    const int64_t deepest = static_cast<int64_t>(latestBlock.index) - kOrphanReach;
    while (!memo.ageing.empty() && memo.ageing.front().first <= now) {
        const std::string tip = std::move(memo.ageing.front().second);
        const int64_t due = memo.ageing.front().first;
        memo.ageing.pop_front();
        const auto settled = memo.settled.find(tip);
        if (settled == memo.settled.end() || settled->second.due != due) continue;  // judged again since
        if (!orphanIndex.contains(tip) || orphanBlocks.contains(tip) || memo.unjudged.contains(tip)) {
            memo.settled.erase(settled);
            continue;
        }
        if (settled->second.forkHeight >= deepest) {
            settled->second.due = now + kStaleBranchAgeSeconds;  // still within reach: look again later
            memo.ageing.emplace_back(settled->second.due, tip);
            continue;
        }
        // The branch goes from its tip down to the first block another branch
        // still builds on. Each removal marks the parent, childless now, for
        // judging; when it lies on this branch it goes next.
        std::string current = tip;
        int64_t height = orphanIndex.at(tip)->second.index;
        while (true) {
            const auto found = orphanIndex.find(current);
            if (found == orphanIndex.end() || orphanBlocks.contains(current) ||
                static_cast<int64_t>(found->second->second.index) != height) {
                break;
            }
            const std::string parent = found->second->second.previousHash;
            std::cerr << "[ORPHAN] [X] Removing stale orphan block #" + std::to_string(height) +
                             ": its branch forks deep below the tip and cannot win\n";
            giveUpOrphanUnlocked(current);
            current = parent;
            --height;
        }
    }
}

void Node::tryConnectOrphans() {
    while (true) {
        bool progress = false;
        std::optional<Block> announce;
        std::optional<Block> newTip;  // for the debug log, whichever path installed it
        {
            const std::lock_guard<std::recursive_mutex> chainLock(chainMutex);
            const std::lock_guard<std::mutex> orphanLock(orphanMutex);
            followTipInJudgementsUnlocked();
            if (orphanBlocks.empty()) return;
            ageOutStaleBranchesUnlocked();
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
                    const uint64_t failuresBefore = storeReadFailures.load();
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
                            // Judged on a state replayed from the store, not on the active set,
                            // so unless a read failed meanwhile the verdict is the block's own.
                            rememberInvalidBlock(branch[firstInvalid], failuresBefore);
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
