// Intake of a peer's PEER_LIST: the addresses it announces go into the
// address book in canonical form, within the sender's allowance. Every list
// carries the receiver's own address (the sender lists its connections), so
// the node's own addresses and those no node can be reached at are dropped
// here, before the book hands them to the dialler.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/AddressClass.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"

namespace {

constexpr size_t kMaxExaminedPieces = 20;
constexpr size_t kMaxPieceLength = 64;

// The canonical address a piece names, or nullopt when the book must not
// hold it: too long, not numeric, or an address that leads nowhere or back
// to this node.
std::optional<std::string> announcedAddress(const std::string& piece, const OwnAddresses& own) {
    if (piece.size() > kMaxPieceLength) return std::nullopt;
    const std::optional<std::string> canonical = canonicalAddress(keyToIp(piece));
    if (!canonical) return std::nullopt;
    if (isUnspecifiedAddress(*canonical) || isLoopbackAddress(*canonical) || isMulticastAddress(*canonical) ||
        isBroadcastAddress(*canonical) || isLinkLocalAddress(*canonical) || own.contains(*canonical)) {
        return std::nullopt;
    }
    return canonical;
}

}  // namespace

void OrvaneNode::handlePeerList(const std::string& key, const std::string& payload) {
    std::vector<std::string> announced;
    size_t examined = 0;
    size_t start = 0;
    while (start <= payload.size() && examined < kMaxExaminedPieces) {
        size_t end = payload.find('|', start);
        if (end == std::string::npos) end = payload.size();
        const std::string piece = payload.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        ++examined;
        const std::optional<std::string> ip = announcedAddress(piece, ownAddresses);
        if (!ip || node.isBanned(*ip) || isConnectedTo(*ip)) continue;
        announced.push_back(*ip);
    }
    // The book bounds what one source adds and keeps the peers it vouches for.
    const size_t accepted = addressBook.addAnnounced(keyToIp(key), announced, netSteadyNow());
    netLog("[PEER EXCHANGE] Accepted " + std::to_string(accepted) + " validated address(es) from " + key + ".");
}
