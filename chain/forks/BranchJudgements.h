// What fork choice remembers about the orphan pool between passes, so that a
// pooled branch that cannot win costs nothing after it has been judged once:
// it is judged again only when a block joins it, when the active chain moves
// onto the block it waits for, or when the active chain lost work (a rewind).
// Owned by Node as orphanJudgements; each field names its guard.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

// A pooled branch that is not attached to the active chain, or cannot outweigh
// the active blocks above its fork, leaves the pool once it has forked more
// than the reach below the tip and no block has joined it for this long.
inline constexpr int64_t kStaleBranchAgeSeconds = 20 * 60;

// Tips installed by block acceptance between two passes of fork resolution
// that are remembered one by one; beyond this every branch is judged again.
inline constexpr size_t kMaxTipsBetweenPasses = 256;

struct BranchJudgements {
    // A branch tip judged unable to win, until it ages out.
    struct Settled {
        int32_t forkHeight = 0;  // the height below the branch's first block
        int64_t due = 0;         // when ageing looks at it next (chain clock)
    };

    // Pooled branch tips to judge before fork choice may pass them over. A
    // tip outside this set was judged unable to win. orphanMutex.
    std::unordered_set<std::string> unjudged;
    // Judged tips by hash, and the order in which ageing looks at them. orphanMutex.
    std::unordered_map<std::string, Settled> settled;
    std::deque<std::pair<int64_t, std::string>> ageing;
    // Whether a branch root's parent is on the active chain, as last read;
    // dropped when the root leaves or the chain moves onto its parent. orphanMutex.
    std::unordered_map<std::string, bool> rootAttached;
    // The work of the active blocks above a fork height, summed up to the
    // height given, for the tip named. orphanMutex.
    std::string activeWorkTip;
    std::map<int64_t, std::pair<boost::multiprecision::cpp_int, int64_t>> activeWorkAbove;

    // The tip the judgements were made against. orphanMutex and chainMutex.
    std::string judgedTip;
    // Tips block acceptance installed since, as (hash, previous hash), and
    // whether more came than are remembered. chainMutex.
    std::vector<std::pair<std::string, std::string>> tipsSinceJudged;
    bool tipsOverflowed = false;

    // Records a block installed as the tip on its parent. Requires: chainMutex.
    void noteInstalledTip(const std::string& hash, const std::string& previousHash) {
        if (tipsSinceJudged.size() >= kMaxTipsBetweenPasses) {
            tipsOverflowed = true;
            return;
        }
        tipsSinceJudged.emplace_back(hash, previousHash);
    }
};
