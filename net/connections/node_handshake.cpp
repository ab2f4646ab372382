// The handshake: this node's text, the check of a peer's text, and the peer
// list that follows a completed handshake.
#include <optional>
#include <string>
#include <vector>

#include "net/wire/HandshakeText.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"

namespace {

using orvane::net::buildHandshakeText;
using orvane::net::HandshakeFields;
using orvane::net::parseHandshakeFields;
using orvane::net::splitHandshakeFields;

constexpr size_t kPeerListLimit = 20;

}  // namespace

std::string OrvaneNode::myHandshakePayload() const {
    // The cast to a signed type comes before the subtraction, so a chain of one block gives height
    // 0 and an empty chain gives -1 instead of wrapping round.
    return buildHandshakeText(node.getMiningAddress(), static_cast<int64_t>(node.getChainSize()) - 1,
                              Block::calculateConsensusHash());
}

// The field count is checked first, then the parse of the fields, then the hash; the first check
// that fails returns false before any height is noted. isAck only chooses the word used in the log
// lines. The one-shot request socket passes false for noteHeight, so its handshake does not record
// a height.
bool OrvaneNode::processHandshake(const std::string& text, const std::string& peerKey, bool isAck,
                                  bool noteHeight) {
    const std::string kind = isAck ? "HELLO_ACK" : "HELLO";
    const std::vector<std::string> fields = splitHandshakeFields(text);
    if (fields.size() != 4) {
        netLog("[CONSENSUS REJECT] Peer " + peerKey + " sent " + kind + " without consensus hash!");
        netLog("  Incompatible client version (too old or modified)");
        netLog("  SECURITY: Refusing connection - consensus hash is MANDATORY");
        return false;
    }
    const std::optional<HandshakeFields> parsed = parseHandshakeFields(fields);
    if (!parsed) {
        netLog("[CONSENSUS REJECT] Peer " + peerKey + " sent malformed " + kind + " metadata.");
        return false;
    }
    const std::string ownHash = Block::calculateConsensusHash();
    if (parsed->consensusHash != ownHash) {
        netLog("[CONSENSUS REJECT] Peer " + peerKey + " has different consensus!");
        netLog("  Peer hash:  " + parsed->consensusHash.substr(0, 16) + "...");
        netLog("  Local hash: " + ownHash.substr(0, 16) + "...");
        netLog("  Disconnecting incompatible peer (not banning the IP)");
        return false;
    }
    netLog("[CONSENSUS OK] Peer " + peerKey + " has matching consensus hash");
    // Reached only once the hashes match, so a refused peer cannot leave a height behind.
    if (noteHeight) notePeerHeight(peerKey, parsed->height);
    return true;
}

void OrvaneNode::sendPeerList(int socket) {
    std::string list;
    size_t count = 0;
    for (const std::string& key : getConnectedPeers()) {
        if (count == kPeerListLimit) break;
        // The port is dropped here and no duplicates are removed, so two keys with the same IP put
        // that address in the list twice.
        const std::string ip = keyToIp(key);
        if (ip.empty()) continue;
        if (count > 0) list += "|";
        list += ip;
        // Skipped keys are not counted, so the separator test above stays right: if the first key
        // has no IP, the list still begins with an address and not with a bar.
        ++count;
    }
    if (list.empty()) return;
    (void)sendBinaryMessage(socket, MessageType::PEER_LIST, list);
    netLog("[PEER EXCHANGE] Sent " + std::to_string(count) + " peers to socket");
}
