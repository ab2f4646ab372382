/*
 * Answers a node's one-shot requests from functions the test supplies. A ScriptedPeerSet binds its
 * listeners first, all at one port, and serve() moves one of them into a ScriptedPeer, whose
 * acceptor thread reads frames, records them and sends what the matching function returns. That
 * thread and the test share the record, so a mutex guards it. The payload builders encode blocks,
 * headers and snapshots, and honestPeer joins them into a full set of answers.
 */
#include "scripted_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <gtest/gtest.h>

#include "chain/utxo/UtxoSnapshot.h"
#include "common/ByteIO.h"
#include "net/wire/ChainDataWire.h"
#include "net/wire/HandshakeText.h"
#include "net/wire/LightClientWire.h"
#include "net/wire/WireBytes.h"
#include "support/raw_peer.h"
#include "serving_fixture.h"

namespace orvane::test {

namespace {

constexpr std::chrono::milliseconds kReadWithin{3000};
constexpr int kPortTries = 50;

// Port 0 lets the kernel choose; the port really bound goes to boundPort, which is written only on
// success. A failure returns an empty OwnedSocket, which callers recognise by its negative fd.
OwnedSocket listenAt(const std::string& ip, int port, int* boundPort) {
    OwnedSocket socket(::socket(AF_INET, SOCK_STREAM, 0));
    const int yes = 1;
    (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) return {};
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(socket.fd(), 8) != 0) {
        return {};
    }
    socklen_t size = sizeof(address);
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
    *boundPort = ntohs(address.sin_port);
    return socket;
}

std::string u32(uint32_t value) {
    ByteWriter out;
    out.writeBE<uint32_t>(value);
    return net::wirePayload(out);
}

}  // namespace

// The acceptor's script holds `this`, so the peer must stay at one address; ScriptedPeerSet keeps
// each behind a unique_ptr.
ScriptedPeer::ScriptedPeer(OwnedSocket listener, PeerAnswers answers)
    : answers_(std::move(answers)),
      acceptor_(std::move(listener), [this](const RawPeer& peer) { serveConnection(peer); }) {}

std::vector<PeerRequest> ScriptedPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t ScriptedPeer::asked(MessageType type) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(requests_.begin(), requests_.end(), [type](const PeerRequest& r) { return r.type == type; }));
}

void ScriptedPeer::serveConnection(const RawPeer& peer) {
    const auto hello = peer.readFrame(kReadWithin);
    if (!hello || hello->type != toByte(MessageType::HELLO)) return;
    peer.sendFrame(toByte(MessageType::HELLO_ACK),
                   orvane::net::buildHandshakeText("", 7, Block::calculateConsensusHash()));
    peer.sendFrame(toByte(MessageType::PEER_LIST), "10.0.0.1");
    while (const auto frame = peer.readFrame(kReadWithin)) {
        const auto type = static_cast<MessageType>(frame->type);
        {
            // Recorded before the answer goes out, so a test that has seen the answer finds its
            // request here. The lock ends with the block, so an answer function runs without it
            // and may call requests().
            std::lock_guard lock(mutex_);
            requests_.push_back({type, frame->payload});
        }
        std::optional<std::string> payload;
        MessageType answerType{};
        if (type == MessageType::GET_BLOCK_BY_INDEX && answers_.block) {
            const auto height = net::parseBlockIndexRequest(frame->payload);
            if (height) payload = answers_.block(*height);
            answerType = MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4;
        } else if (type == MessageType::GET_HEADERS && answers_.headers) {
            const auto range = net::parseHeadersRequest(frame->payload);
            if (range) payload = answers_.headers(range->start, range->count);
            answerType = MessageType::HEADERS;
        } else if (type == MessageType::GET_UTXO_SNAPSHOT && answers_.snapshot) {
            payload = answers_.snapshot();
            answerType = MessageType::UTXO_SNAPSHOT_LZ4;
        }
        // Empty for an unset function, a request type without an answer, a payload that did not
        // parse, or a function that returned nullopt; each ends the connection.
        if (!payload) return;
        // A node that gave up on this peer (its time for the peer ran out) hangs up.
        if (!peer.sendUnlessClosed(frameBytes(toByte(answerType), *payload))) return;
    }
}

ScriptedPeerSet::ScriptedPeerSet(size_t count) {
    for (int attempt = 0; attempt < kPortTries && listeners_.size() < count; ++attempt) {
        listeners_.clear();
        int port = 0;
        listeners_.push_back(listenAt(ip(0), 0, &port));
        if (listeners_.back().fd() < 0) break;
        for (size_t index = 1; index < count; ++index) {
            int same = 0;
            OwnedSocket listener = listenAt(ip(index), port, &same);
            if (listener.fd() < 0) break;
            listeners_.push_back(std::move(listener));
        }
        port_ = port;
    }
    EXPECT_EQ(listeners_.size(), count) << "no port was free on every loopback address";
    peers_.resize(count);
}

// Moves the listener out of the set, so call it once per index, and before peer(index), which
// needs the object made here.
void ScriptedPeerSet::serve(size_t index, PeerAnswers answers) {
    peers_.at(index) = std::make_unique<ScriptedPeer>(std::move(listeners_.at(index)), std::move(answers));
}

std::string blockAnswer(const std::string& rawBlock) {
    // The size prefix counts the whole container, not the block alone: a 300-byte block gives 4 +
    // 4 + 300 = 308.
    const std::string container = u32(1) + u32(static_cast<uint32_t>(rawBlock.size())) + rawBlock;
    return net::prefixRawSize(static_cast<uint32_t>(container.size()), *net::compressLz4(container));
}

std::string headersAnswer(const std::vector<Block>& blocks, int32_t start, uint32_t count) {
    std::vector<net::HeaderEntry> entries;
    // Five blocks with start 3 and count 10 give heights 3 and 4; a start at or past the end gives
    // no entries. The 64-bit height cannot overflow when start is near the int32_t limit.
    for (int64_t height = start; height < static_cast<int64_t>(blocks.size()) && entries.size() < count; ++height) {
        const Block& block = blocks[static_cast<size_t>(height)];
        net::HeaderEntry entry;
        entry.powHeader = block.buildPowHeader();
        entry.nonce = block.nonce;
        const std::string hash = hexBytes(block.hash);
        std::memcpy(entry.hash.data(), hash.data(), std::min(hash.size(), entry.hash.size()));
        entries.push_back(std::move(entry));
    }
    return net::encodeHeaders(entries);
}

std::string snapshotAnswer(const std::string& snapshot, uint32_t sizeWord) {
    return net::prefixRawSize(sizeWord, *net::compressLz4(snapshot));
}

std::string snapshotAnswer(const std::string& snapshot) {
    return snapshotAnswer(snapshot, static_cast<uint32_t>(snapshot.size()));
}

std::string tipSnapshot(const testkit::ChainBuilder& chain) {
    const Block& tip = chain.tip();
    return UtxoSnapshot::encode(tip.index, tip.hash, tip.stateRoot, chain.utxoSet());
}

PeerAnswers honestPeer(const testkit::ChainBuilder& chain) {
    // The lambdas hold copies, so the answers can outlive the builder and do not follow blocks
    // added to it later.
    const std::vector<Block> blocks = chain.blocks();
    const std::string snapshot = snapshotAnswer(tipSnapshot(chain));
    PeerAnswers answers;
    answers.block = [blocks](int32_t height) -> std::optional<std::string> {
        if (height < 0 || static_cast<size_t>(height) >= blocks.size()) return std::nullopt;
        return blockAnswer(blocks[static_cast<size_t>(height)].toRawData());
    };
    answers.headers = [blocks](int32_t start, uint32_t count) -> std::optional<std::string> {
        return headersAnswer(blocks, start, count);
    };
    answers.snapshot = [snapshot]() -> std::optional<std::string> { return snapshot; };
    return answers;
}

}  // namespace orvane::test
