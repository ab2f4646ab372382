// Stand-in for the connection loop and the handshake text until they are
// built: a connection thread that reads and discards until the peer closes,
// the socket fails or the node stops, then leaves the tables and closes its
// socket the way the real loop ends; and an empty handshake text.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"

void OrvaneNode::handleClient(int fd, const std::string& key, bool inbound) {
    std::array<char, 4096> discard{};
    while (networkRunning.load()) {
        const ssize_t n = ::recv(fd, discard.data(), discard.size(), 0);
        if (n == 0) break;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    bool mapped = false;
    {
        std::lock_guard lock(connectionsMutex);
        const auto found = peerSockets.find(key);
        if (found != peerSockets.end() && found->second == fd) {
            mapped = true;
            peerSockets.erase(found);
            peerSessionIds.erase(key);
            connectionInfo.erase(key);
            const std::string ip = keyToIp(key);
            if (const auto count = connectionsPerIp.find(ip); count != connectionsPerIp.end()) {
                if (count->second <= 1) {
                    connectionsPerIp.erase(count);
                } else {
                    --count->second;
                }
            }
            uint64_t& direction = inbound ? inboundCount : outboundCount;
            if (direction > 0) --direction;
        }
    }
    if (mapped) {
        std::lock_guard lock(verifiedMutex);
        verifiedPeers.erase(key);
    }
    std::lock_guard stripe(sendStripeFor(fd));
    ::close(fd);
}

std::string OrvaneNode::myHandshakePayload() const { return {}; }
