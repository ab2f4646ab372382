// The UTXO_SNAPSHOT_LZ4 answer this node serves, built once per tip and
// shared by every connection that asks while it is still being written to
// someone: the snapshot at one tip is the same for every requester, so
// honest light clients asking together cost one copy. An answer lives while
// a writer holds it and takes its room in a budget of its own until the last
// writer lets go; the holder remembers only the newest answer, weakly, so
// that it keeps no answer alive by itself. One mutex of its own guards that
// memory, taken alone and briefly.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "net/AnswerBudget.h"

namespace orvane::net {

struct SnapshotAnswer {
    std::string tipHash;     // the anchor block's hash, lowercase hex
    uint32_t snapshotBytes;  // the snapshot before compression
    std::string payload;     // uint32 snapshot size + LZ4 of the snapshot
    AnswerBudget::Reservation room;
};

class SharedSnapshotAnswers {
public:
    // Answers that hold at most `limit` bytes together.
    explicit SharedSnapshotAnswers(uint64_t limit) noexcept : budget_(limit, limit, limit) {}

    // The answer at `tipHash` while some writer still holds it; null otherwise.
    [[nodiscard]] std::shared_ptr<const SnapshotAnswer> find(const std::string& tipHash) const;
    // `payload` as the answer at `tipHash`, remembered for the requests that
    // follow; null, with nothing kept, when the answers being written leave
    // no room for it.
    [[nodiscard]] std::shared_ptr<const SnapshotAnswer> keep(std::string tipHash, uint32_t snapshotBytes,
                                                             std::string payload);
    // The bytes the answers still held take now.
    [[nodiscard]] uint64_t reserved() const { return budget_.reserved(); }

private:
    AnswerBudget budget_;
    mutable std::mutex mutex_;
    std::weak_ptr<const SnapshotAnswer> newest_;  // mutex_
};

}  // namespace orvane::net
