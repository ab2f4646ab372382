// The light client's proof that an anchor block sits at its height on a
// valid proof-of-work chain: the headers from the end of the local chain up
// to the anchor are fetched from one peer, 512 at a time over one-shot
// request sockets, and checked by LightHeaderChain. Runs on the caller's
// thread and takes no lock of the network node.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "net/io/InboundBudget.h"
#include "net/wire/LightClientWire.h"
#include "net/light_wallet/LightHeaderChain.h"
#include "net/LogText.h"
#include "net/NetLog.h"
#include "net/connections/OneShotReply.h"
#include "net/connections/OneShotRequest.h"
#include "net/OrvaneNode.h"

namespace {

namespace wire = orvane::net;

// The HEADERS payload the peer answers a request of `count` headers from
// `start` with, on a connection of its own; nullopt on any failure.
std::optional<std::string> fetchHeaders(OrvaneNode& net, const std::string& peerKey, int32_t start,
                                        uint32_t count) {
    wire::OneShotSocket socket(net, net.connectVerifiedRequestSocket(peerKey, wire::kLightHeaderRequestTimeoutSeconds));
    if (socket.fd() < 0) return std::nullopt;
    if (!net.sendBinaryMessage(socket.fd(), MessageType::GET_HEADERS, wire::encodeHeadersRequest(start, count))) {
        return std::nullopt;
    }
    std::string payload;
    wire::InboundPayloadReservation reservation;
    const int result = wire::receiveExpectedReply(socket.fd(), MessageType::HEADERS, payload, reservation,
                                                  wire::oneShotReplyDeadline(socket.fd()));
    socket.close();
    reservation.release();
    if (result != 1) return std::nullopt;
    return payload;
}

// Where the download starts: after the local tip, with the local chain's
// work summed block by block; nullopt when a local block cannot be read or
// has no positive target.
std::optional<wire::LightChainStart> localStart(const Node& node, int size) {
    wire::LightChainStart start;
    start.next = size;
    if (size == 0) {
        start.previousHash = std::string(64, '0');
        start.expectedBits = Block::HARDCORE_BITS;
        return start;
    }
    try {
        const Block tip = node.getBlockByIndex(size - 1);
        start.previousHash = tip.hash;
        start.expectedBits = tip.getBits();
        for (int height = 0; height < size; ++height) {
            const uint32_t bits = node.getBlockByIndex(height).getBits();
            if (Difficulty::targetFromBits(bits) <= 0) return std::nullopt;
            start.work += Difficulty::workOfBits(bits);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return start;
}

}  // namespace

bool OrvaneNode::verifyHeaderChainForLightWallet(const std::string& peerKey, int height, const Block& anchor,
                                                 std::string* outWork) {
    if (outWork != nullptr) outWork->clear();
    if (height < 0 || height != anchor.index) return false;
    // A malformed anchor or header that throws costs the peer its proof; it
    // never ends the caller's refresh.
    try {
        const int size = node.getChainSize();
        if (size - 1 >= height) {
            try {
                return node.getBlockByIndex(height).hash == anchor.hash;
            } catch (const std::exception&) {
                return false;
            }
        }
        std::optional<wire::LightChainStart> start = localStart(node, size);
        if (!start) return false;
        const wire::LocalHeaderSource local{
            [this](int32_t h) -> std::optional<int64_t> {
                try {
                    return node.getBlockByIndex(h).timestamp;
                } catch (const std::exception&) {
                    return std::nullopt;
                }
            },
            [this] { return node.createAlphaBlock(); }};
        wire::LightHeaderChain chain(std::move(*start), height, anchor.stateRoot, local);
        while (chain.next() <= height) {
            const auto count = static_cast<uint32_t>(
                std::min<int64_t>(static_cast<int64_t>(height) - chain.next() + 1, wire::kLightHeadersPerRequest));
            const std::optional<std::string> payload = fetchHeaders(*this, peerKey, chain.next(), count);
            if (!payload || !chain.acceptHeaders(*payload, count) || !chain.recheckQueued()) return false;
        }
        if (!chain.endsAt(anchor)) return false;
        if (outWork != nullptr) *outWork = chain.work().str();
        return true;
    } catch (const std::exception& error) {
        netLog("[LIGHT WALLET] Header chain check of " + peerKey + " stopped: " + printableLogText(error.what()));
        return false;
    }
}
