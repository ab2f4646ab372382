// What the chain state asks of the network node, and nothing more. The chain
// state holds a non-owning pointer to one of these (`Node::networkNode`),
// calls it only after releasing its own locks, and treats null as "no network
// attached". The network node implements it; tests use a recording stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Block;
struct Transaction;

class ChainNetwork {
public:
    // Announces an accepted block to every verified peer.
    virtual void broadcastNewBlock(const Block& block) = 0;
    // Sends a transaction to every connected peer; encoder errors pass through.
    virtual void broadcastNewTransaction(const Transaction& tx) = 0;
    // The keys of the connections that completed the handshake, in key order.
    [[nodiscard]] virtual std::vector<std::string> getConnectedPeers() const = 0;
    // One block by height from `peerKey` over a one-shot connection: its raw
    // encoding, or empty on any failure.
    [[nodiscard]] virtual std::string requestBlockByIndex(const std::string& peerKey, int32_t height) = 0;
    // The peer height that tells the node it is catching up: an accepted block
    // more than a few blocks below it is not announced. -1 when none applies.
    [[nodiscard]] virtual int32_t bestPeerHeight() const = 0;

protected:
    ~ChainNetwork() = default;
};
