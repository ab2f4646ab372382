// A stand-in for the network node that the chain state calls through
// ChainNetwork: it records every announced block and transaction, in call
// order, and can be told to fail a transaction broadcast. Safe to call from
// several threads (one mutex inside); attach it with Node::setNetworkNode
// and detach it (null) before it is destroyed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "chain/ChainNetwork.h"
#include "consensus/Block.h"
#include "consensus/Transaction.h"

namespace orvane::testkit {

class RecordingNetwork final : public ChainNetwork {
public:
    void broadcastNewBlock(const Block& block) override;
    // Records the transaction, then throws std::runtime_error with the text
    // set by failTransactionBroadcasts, when one is set.
    void broadcastNewTransaction(const Transaction& tx) override;
    [[nodiscard]] std::vector<std::string> getConnectedPeers() const override;
    // Empty: the stand-in serves no blocks.
    [[nodiscard]] std::string requestBlockByIndex(const std::string& peerKey, int32_t height) override;
    [[nodiscard]] int32_t bestPeerHeight() const override;

    // Every later transaction broadcast throws `text`; an empty text ends that.
    void failTransactionBroadcasts(std::string text);
    void setConnectedPeers(std::vector<std::string> peers);
    void setBestPeerHeight(int32_t height);

    // Copies of what was announced so far, in call order.
    [[nodiscard]] std::vector<Block> announcedBlocks() const;
    [[nodiscard]] std::vector<Transaction> broadcastTransactions() const;
    // The ids of the broadcast transactions, in call order.
    [[nodiscard]] std::vector<std::string> broadcastTransactionIds() const;

private:
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;              // mutex_
    std::vector<Transaction> transactions_;  // mutex_
    std::string broadcastFailure_;           // mutex_
    std::vector<std::string> peers_;         // mutex_
    int32_t bestPeerHeight_ = -1;            // mutex_
};

}  // namespace orvane::testkit
