// Single requests to one peer over a one-shot request socket: one block by
// height and the peer's latest block. Everything runs on the calling thread
// and touches no table of the node.
#include <cerrno>
#include <system_error>

#include "net/wire/ChainDataWire.h"
#include "net/NetLog.h"
#include "net/connections/OneShotReply.h"
#include "net/connections/OneShotRequest.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"

namespace {

// Seconds handed to connectVerifiedRequestSocket, which sets them as both the send and the receive
// time-out of the socket before it connects.
constexpr int kBlockRequestTimeoutSeconds = 10;
constexpr int kTipRequestTimeoutSeconds = 5;

std::string errnoText(int error) { return std::system_category().message(error); }

}  // namespace

// Needs a connected socket whose handshake is finished, and makes no ban check of its own;
// requestBlockByIndex sees to both first. The reply deadline is worked out before the request is
// sent, not after.
std::string OrvaneNode::requestBlockByIndexOnSocket(int socket, const std::string& peerKey, int32_t height) {
    return orvane::net::requestBlockOnSocketBefore(socket, peerKey, height, orvane::net::oneShotReplyDeadline(socket));
}

// Returns an empty string both for a banned peer and for a failed connection or handshake; the log
// lines tell the two apart.
std::string OrvaneNode::requestBlockByIndex(const std::string& peerKey, int32_t height) {
    if (node.isBanned(keyToIp(peerKey))) {
        netLog("[WARN Network] Not requesting block from banned IP: " + peerKey);
        return {};
    }
    orvane::net::OneShotSocket socket(*this, connectVerifiedRequestSocket(peerKey, kBlockRequestTimeoutSeconds));
    if (socket.fd() == -1) {
        // Saved first, because building the log text can allocate memory and overwrite errno.
        const int error = errno;
        netLog("[ERROR requestBlockByIndex] Failed to create socket for " + peerKey + ": " + errnoText(error));
        return {};
    }
    netLog("[DEBUG Network] Connected to " + peerKey + " for block request (index " + std::to_string(height) + ").");
    return requestBlockByIndexOnSocket(socket.fd(), peerKey, height);
}

// Asks for the peer's tip over a socket of its own and yields the height with the hash. A height
// of -1 with an empty hash stands for every failure handled here, from a ban to a reply that does
// not parse.
std::pair<int32_t, std::string> OrvaneNode::requestPeerLatestBlockInfo(const std::string& peerKey) {
    const std::pair<int32_t, std::string> failed{-1, std::string()};
    if (node.isBanned(keyToIp(peerKey))) {
        netLog("[WARN Network] Not requesting info from banned IP: " + peerKey);
        return failed;
    }
    orvane::net::OneShotSocket socket(*this, connectVerifiedRequestSocket(peerKey, kTipRequestTimeoutSeconds));
    if (socket.fd() == -1) {
        const int error = errno;
        netLog("[ERROR requestPeerLatestBlockInfo] Failed to create socket for " + peerKey + ": " + errnoText(error));
        return failed;
    }
    netLog("[DEBUG Network] Connected to " + peerKey + " for latest block info request.");
    if (!orvane::net::writeRequestFrame(socket.fd(), MessageType::GET_LATEST_BLOCK_INFO, {})) {
        netLog("[ERROR requestPeerLatestBlockInfo] Failed to send GET_LATEST_BLOCK_INFO to " + peerKey);
        return failed;
    }
    netLog("[DEBUG Network] Sent GET_LATEST_BLOCK_INFO to " + peerKey + ".");

    std::string payload;
    orvane::net::InboundPayloadReservation reservation;
    // Unlike the block request above, the deadline is worked out only now, after the request has
    // gone out.
    const int result =
        orvane::net::receiveExpectedReply(socket.fd(), MessageType::LATEST_BLOCK_INFO_RESPONSE, payload, reservation,
                                          orvane::net::oneShotReplyDeadline(socket.fd()));
    // The reply is already in payload, so the connection is given up before the result is judged
    // and parsed.
    socket.close();
    if (result < 1) {
        netLog("[ERROR requestPeerLatestBlockInfo] Failed to receive response from " + peerKey +
               ". Result: " + std::to_string(result));
        return failed;
    }
    int tipHeight = -1;
    std::string hash;
    // Height and hash are the peer's own claim; nothing here compares them with the local chain.
    if (!orvane::net::parseLatestBlockInfo(payload, tipHeight, hash)) {
        netLog("[ERROR requestPeerLatestBlockInfo] Malformed latest-block response.");
        return failed;
    }
    // A hash shorter than eight characters is logged whole, since substr limits the count to what
    // is there.
    netLog("[DEBUG Network] Peer " + peerKey + " latest block: Index " + std::to_string(tipHeight) + ", Hash " +
           hash.substr(0, 8) + "...");
    return {tipHeight, hash};
}
