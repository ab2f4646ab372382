// The state of one peer connection, owned by its connection thread
// (OrvaneNode::handleClient) and handed by reference to every handler of a
// message that arrived on it. No lock: only that thread touches it.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "net/NetClock.h"

struct PeerConnection {
    // A new connection whose clocks start at `start`.
    PeerConnection(int socket, std::string peerKey, std::string bareIp, bool accepted, NetTime start)
        : fd(socket),
          key(std::move(peerKey)),
          ip(std::move(bareIp)),
          inbound(accepted),
          startedAt(start),
          lastTick(start),
          lastTraffic(start),
          lastTagSent(start - kCheckpointInterval),
          lastCheckpointOffered(start - kCheckpointInterval),
          lastCheckpointSent(start - kCheckpointInterval) {}

    // The three checkpoint clocks start this far back so that the first tag,
    // offer and checkpoint may go out at once.
    static constexpr std::chrono::seconds kCheckpointInterval{30};

    const int fd;           // the connected socket
    const std::string key;  // the peer key
    const std::string ip;   // the bare IP of the key: rate limit, bans, verified IPs
    const bool inbound;     // accepted, not dialled
    bool verified = false;  // a HELLO or HELLO_ACK of this connection passed the handshake check
    NetTime startedAt;      // start of the handshake limit
    NetTime lastTick;
    NetTime lastTraffic;    // the last complete frame
    NetTime lastTagSent;    // a ChainGuard request tag last went out
    bool tagPending = false;  // a tag was sent and no checkpoint answer has been used since
    NetTime lastCheckpointOffered;  // a peer checkpoint was last offered to the model
    NetTime lastCheckpointSent;     // the own checkpoint was last sent to this peer

    // A handler asks for the connection to end once its message is done.
    void requestEnd() noexcept { endRequested = true; }
    [[nodiscard]] bool endIsRequested() const noexcept { return endRequested; }

private:
    bool endRequested = false;
};
