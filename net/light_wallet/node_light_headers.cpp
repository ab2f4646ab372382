// The light client's proof that an anchor block sits at its height on a
// valid proof-of-work chain: the headers from the end of the local chain up
// to the anchor are fetched from one peer, 512 at a time over one-shot
// request sockets and within a time for the whole download, and checked by
// LightHeaderChain. Runs on the caller's thread and takes no lock of the
// network node.
#include <algorithm>
#include <chrono>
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
using std::chrono::seconds;

// How long one peer may keep a whole header download waiting for its
// answers: a base and an allowance per batch of 512 headers the download
// needs. Without it a peer that answers each request with one header, each
// as late as the socket time-outs allow, would hold the refresh (and its
// lightWalletRefreshing flag) for the number of headers times 45 s. Only the
// time spent waiting on the peer counts, not the local re-check of the
// proofs of work.
constexpr seconds kHeaderWaitBase{60};
constexpr seconds kHeaderWaitPerBatch{30};

[[nodiscard]] NetTime::duration headerWaitAllowance(int64_t headers) {
    const int64_t batches = (headers + wire::kLightHeadersPerRequest - 1) / wire::kLightHeadersPerRequest;
    return kHeaderWaitBase + batches * kHeaderWaitPerBatch;
}

// The HEADERS payload the peer answers a request of `count` headers from
// `start` with, on a connection of its own, before `deadline`; nullopt on
// any failure.
std::optional<std::string> fetchHeaders(OrvaneNode& net, const std::string& peerKey, int32_t start, uint32_t count,
                                        const NetTime& deadline) {
    // The socket's own time-outs never reach past the deadline either.
    const auto left = std::chrono::ceil<seconds>(deadline - netSteadyNow()).count();
    const int timeout = static_cast<int>(std::clamp<int64_t>(left, 1, wire::kLightHeaderRequestTimeoutSeconds));
    wire::OneShotSocket socket(net, net.connectVerifiedRequestSocket(peerKey, timeout));
    if (socket.fd() < 0) return std::nullopt;
    if (!net.sendBinaryMessage(socket.fd(), MessageType::GET_HEADERS, wire::encodeHeadersRequest(start, count))) {
        return std::nullopt;
    }
    std::string payload;
    wire::InboundPayloadReservation reservation;
    const int result = wire::receiveExpectedReply(socket.fd(), MessageType::HEADERS, payload, reservation,
                                                  std::min(wire::oneShotReplyDeadline(socket.fd()), deadline));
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
        const NetTime::duration allowance = headerWaitAllowance(static_cast<int64_t>(height) - chain.next() + 1);
        NetTime::duration waited{0};
        const auto outOfTime = [&] {
            if (waited < allowance) return false;
            netLog("[LIGHT WALLET] Header download from " + peerKey + " ran out of time at block #" +
                   std::to_string(chain.next()) + ".");
            return true;
        };
        while (chain.next() <= height) {
            if (outOfTime()) return false;
            const auto count = static_cast<uint32_t>(
                std::min<int64_t>(static_cast<int64_t>(height) - chain.next() + 1, wire::kLightHeadersPerRequest));
            const NetTime asked = netSteadyNow();
            const std::optional<std::string> payload =
                fetchHeaders(*this, peerKey, chain.next(), count, asked + (allowance - waited));
            waited += netSteadyNow() - asked;
            if (!payload) {
                static_cast<void>(outOfTime());
                return false;
            }
            if (!chain.acceptHeaders(*payload, count) || !chain.recheckQueued()) return false;
        }
        if (!chain.endsAt(anchor)) return false;
        if (outWork != nullptr) *outWork = chain.work().str();
        return true;
    } catch (const std::exception& error) {
        netLog("[LIGHT WALLET] Header chain check of " + peerKey + " stopped: " + printableLogText(error.what()));
        return false;
    }
}
