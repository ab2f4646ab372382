// Scripted peers for the one-shot clients of the network node. Each peer
// listens on its own loopback address (127.0.0.2, 127.0.0.3, ...) at one
// port shared by all of them: the port of the node under test, which dials
// every peer's IP at its own port. A peer completes the handshake as an
// accepting node does (HELLO_ACK, then an unasked PEER_LIST), answers each
// request from a function the test gives and records what it was asked.
// One thread per peer serves its connections one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/wire/MessageType.h"
#include "scripted_acceptor.h"
#include "support/loopback.h"
#include "testkit/ChainBuilder.h"

namespace orvane::test {

// A peer's answers; each gives the payload to answer with, or nullopt to
// close the connection instead. An unset function closes too.
struct PeerAnswers {
    std::function<std::optional<std::string>(int32_t height)> block;  // BLOCK_BY_INDEX_RESPONSE_LZ4
    std::function<std::optional<std::string>(int32_t start, uint32_t count)> headers;  // HEADERS
    std::function<std::optional<std::string>()> snapshot;                              // UTXO_SNAPSHOT_LZ4
};

// A request as the peer read it.
struct PeerRequest {
    MessageType type{};
    std::string payload;
};

class ScriptedPeer {
public:
    ScriptedPeer(OwnedSocket listener, PeerAnswers answers);
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    [[nodiscard]] std::vector<PeerRequest> requests() const;
    [[nodiscard]] size_t asked(MessageType type) const;
    [[nodiscard]] int connections() const { return acceptor_.accepted(); }

private:
    void serveConnection(const RawPeer& peer);

    PeerAnswers answers_;
    mutable std::mutex mutex_;
    std::vector<PeerRequest> requests_;  // mutex_
    // Last: its thread starts once the members above exist and is joined
    // before they go.
    ScriptedAcceptor acceptor_;
};

// Listeners on 127.2.0.1, 127.3.0.1 onwards, all at one port that was free on each.
class ScriptedPeerSet {
public:
    explicit ScriptedPeerSet(size_t count);

    [[nodiscard]] int port() const { return port_; }
    // Each in a network group of its own, so that each has a vote of its own.
    [[nodiscard]] static std::string ip(size_t index) { return "127." + std::to_string(2 + index) + ".0.1"; }
    // Starts serving peer `index` with `answers`; a peer never started refuses nothing but answers nothing.
    void serve(size_t index, PeerAnswers answers);
    [[nodiscard]] ScriptedPeer& peer(size_t index) { return *peers_.at(index); }

private:
    int port_ = 0;
    std::vector<OwnedSocket> listeners_;
    std::vector<std::unique_ptr<ScriptedPeer>> peers_;
};

// ---- Payloads of honest answers ----------------------------------------------------------
// BLOCK_BY_INDEX_RESPONSE_LZ4 holding one block of the given raw bytes.
[[nodiscard]] std::string blockAnswer(const std::string& rawBlock);
// HEADERS with the entries of `blocks` from `start`, at most `count` of them.
[[nodiscard]] std::string headersAnswer(const std::vector<Block>& blocks, int32_t start, uint32_t count);
// UTXO_SNAPSHOT_LZ4: the size word as given and the LZ4 of `snapshot`.
[[nodiscard]] std::string snapshotAnswer(const std::string& snapshot, uint32_t sizeWord);
[[nodiscard]] std::string snapshotAnswer(const std::string& snapshot);
// The snapshot of the chain's set at its tip, anchored at the tip.
[[nodiscard]] std::string tipSnapshot(const testkit::ChainBuilder& chain);
// A peer on `chain`: its blocks by height, its headers and the snapshot of its tip.
[[nodiscard]] PeerAnswers honestPeer(const testkit::ChainBuilder& chain);

}  // namespace orvane::test
