// Which refused blocks the chain state remembers, so that a block a peer
// sends again costs a hash lookup instead of a second judgement: blocks
// found invalid by a judgement that speaks for their hash, and blocks the
// orphan pool gave up (evicted or aged out), which may not come back into
// the pool for a while. Each kind is bounded on its own, oldest forgotten
// first, so a flood of one cannot push out the other. The memory has its
// own mutex and takes no other lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "consensus/Block.h"

// How many hashes of each kind are remembered.
inline constexpr size_t kRememberedRefusals = 4096;

// How long a block the pool gave up stays out of it.
inline constexpr int64_t kReadmitPauseSeconds = 10 * 60;

class RefusedBlocks {
public:
    enum class Kind {
        Invalid,  // judged invalid; refused for as long as it is remembered
        GivenUp,  // evicted from the orphan pool; kept out of it for kReadmitPauseSeconds
    };

    // Remembers `hash` as `kind` at time `now` (an invalid verdict is never
    // weakened to a pause).
    void remember(const std::string& hash, Kind kind, int64_t now);
    // What is remembered of `hash` at `now`: Invalid, GivenUp while its pause
    // lasts, or nothing.
    [[nodiscard]] std::optional<Kind> recall(const std::string& hash, int64_t now) const;
    // Forgets everything (a test, or a node that must judge afresh).
    void clear();

private:
    struct Entry {
        Kind kind;
        int64_t until;  // GivenUp: end of the pause
    };

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;  // mutex_
    std::deque<std::string> invalidOrder_;            // mutex_; oldest first
    std::deque<std::string> givenUpOrder_;            // mutex_; oldest first
};

// True when a judgement that found `block` invalid speaks for every block
// carrying its hash: the hash is the block's own proof of work, and nothing
// the hash does not commit to could have been altered by whoever sent it
// (transaction ids computed from their transactions, the Merkle root of those
// ids, the uncommitted proof-of-work fields empty). A time-dependent refusal
// (a timestamp beyond the future limit at `now`) does not count. Never throws.
[[nodiscard]] bool verdictSpeaksForHash(const Block& block, int64_t now);
