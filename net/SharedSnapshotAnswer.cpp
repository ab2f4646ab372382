/*
 * Hands out further owners of the newest answer while one still exists, with the budget room
 * stored inside the answer so that both go together.
 */
#include "net/SharedSnapshotAnswer.h"

#include <utility>

namespace orvane::net {

std::shared_ptr<const SnapshotAnswer> SharedSnapshotAnswers::find(const std::string& tipHash) const {
    const std::lock_guard lock(mutex_);
    // Ownership is taken before the hash is compared, so the answer cannot vanish between the two
    // tests.
    std::shared_ptr<const SnapshotAnswer> answer = newest_.lock();
    return answer && answer->tipHash == tipHash ? answer : nullptr;
}

std::shared_ptr<const SnapshotAnswer> SharedSnapshotAnswers::keep(std::string tipHash, uint32_t snapshotBytes,
                                                                  std::string payload) {
    // The room is taken once for every requester of this answer.
    AnswerBudget::Reservation room = budget_.tryReserve("", payload.size());
    if (!room) return nullptr;
    auto answer = std::make_shared<const SnapshotAnswer>(
        SnapshotAnswer{std::move(tipHash), snapshotBytes, std::move(payload), std::move(room)});
    const std::lock_guard lock(mutex_);
    newest_ = answer;
    return answer;
}

}  // namespace orvane::net
