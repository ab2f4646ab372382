/*
 * Answers from the memo in orphanJudgements where it can, and reads blocks by height only below
 * the tip, which latestBlock already holds.
 */
#include "chain/forks/ForkReads.h"

#include <unordered_map>

namespace ForkReads {

bool attachesToActiveChain(const Node& node, const Block& root) {
    const int64_t fork = static_cast<int64_t>(root.index) - 1;
    if (fork < 0 || fork > node.latestBlock.index) return false;
    // The tip is in memory, so this case needs no read and leaves no memo entry.
    if (fork == node.latestBlock.index) return root.previousHash == node.latestBlock.hash;
    auto& known = node.orphanJudgements.rootAttached;
    if (const auto found = known.find(root.hash); found != known.end()) return found->second;
    const bool attached = node.getBlockByIndex(static_cast<int>(fork)).hash == root.previousHash;
    known.emplace(root.hash, attached);
    return attached;
}

CumulativeWork::Work activeWorkAbove(const Node& node, int64_t fork, const CumulativeWork::Work& enough) {
    BranchJudgements& memo = node.orphanJudgements;
    if (memo.activeWorkTip != node.latestBlock.hash) {
        memo.activeWorkAbove.clear();
        memo.activeWorkTip = node.latestBlock.hash;
    }
    // Both names refer into the memo, so progress outlives the call: with fork 100, a call that
    // stopped at 102 lets a later one asking for more resume at 103. A read that throws leaves sum
    // and height in step.
    auto& [sum, reached] = memo.activeWorkAbove.try_emplace(fork, CumulativeWork::Work(0), fork).first->second;
    while (sum < enough && reached < node.latestBlock.index) {
        const int64_t height = reached + 1;
        sum += CumulativeWork::blockWork(height == node.latestBlock.index
                                             ? node.latestBlock
                                             : node.getBlockByIndex(static_cast<int>(height)));
        reached = height;
    }
    return sum;
}

}  // namespace ForkReads
