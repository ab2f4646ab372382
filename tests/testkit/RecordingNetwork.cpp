/*
 * Broadcasts append copies to the records, setters prepare the answers the queries return, and
 * tests read the records back. Each method that touches a member holds the one mutex for its whole
 * body. The mutex is not recursive, so these methods must not call one another.
 */
#include "testkit/RecordingNetwork.h"

#include <stdexcept>

namespace orvane::testkit {

void RecordingNetwork::broadcastNewBlock(const Block& block) {
    const std::lock_guard lock(mutex_);
    blocks_.push_back(block);
}

void RecordingNetwork::broadcastNewTransaction(const Transaction& tx) {
    const std::lock_guard lock(mutex_);
    transactions_.push_back(tx);
    // The throw comes after the record, so a failed broadcast still shows up in the lists.
    if (!broadcastFailure_.empty()) throw std::runtime_error(broadcastFailure_);
}

std::vector<std::string> RecordingNetwork::getConnectedPeers() const {
    const std::lock_guard lock(mutex_);
    return peers_;
}

// Reads no member, so it needs no lock.
std::string RecordingNetwork::requestBlockByIndex(const std::string&, int32_t) { return {}; }

int32_t RecordingNetwork::bestPeerHeight() const {
    const std::lock_guard lock(mutex_);
    return bestPeerHeight_;
}

void RecordingNetwork::failTransactionBroadcasts(std::string text) {
    const std::lock_guard lock(mutex_);
    broadcastFailure_ = std::move(text);
}

void RecordingNetwork::setConnectedPeers(std::vector<std::string> peers) {
    const std::lock_guard lock(mutex_);
    peers_ = std::move(peers);
}

void RecordingNetwork::setBestPeerHeight(int32_t height) {
    const std::lock_guard lock(mutex_);
    bestPeerHeight_ = height;
}

std::vector<Block> RecordingNetwork::announcedBlocks() const {
    const std::lock_guard lock(mutex_);
    // The copy is made before the lock is released, so a caller can walk it while other threads
    // keep broadcasting.
    return blocks_;
}

std::vector<Transaction> RecordingNetwork::broadcastTransactions() const {
    const std::lock_guard lock(mutex_);
    return transactions_;
}

std::vector<std::string> RecordingNetwork::broadcastTransactionIds() const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> ids;
    ids.reserve(transactions_.size());
    // A transaction broadcast twice is listed twice.
    for (const Transaction& tx : transactions_) ids.push_back(tx.id);
    return ids;
}

}  // namespace orvane::testkit
