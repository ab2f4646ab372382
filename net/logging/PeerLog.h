// Where the lines a peer causes are written: through the limiter of the node
// that serves it (PeerLogLimiter), so that they stay within its host's and
// group's share. A connection thread names its peer once, with a scope, and
// code below it that does not know the peer (frame writers, readers) writes
// its lines with logServedPeerLine. Thread-local; no lock of its own.
#pragma once

#include <string>

#include "net/logging/PeerLogLimiter.h"

namespace orvane::net {

// Names the peer whose connection the calling thread serves, and the limiter
// its lines go through, for as long as the scope lives.
class ServedPeerScope {
public:
    ServedPeerScope(PeerLogLimiter& limiter, const std::string& ip) noexcept;
    ~ServedPeerScope();
    ServedPeerScope(const ServedPeerScope&) = delete;
    ServedPeerScope& operator=(const ServedPeerScope&) = delete;

private:
    PeerLogLimiter* previousLimiter_;
    const std::string* previousIp_;
};

// Writes `line`, of `kind`, through `limiter` as caused by the peer at `ip`.
void logPeerLine(PeerLogLimiter& limiter, PeerLine kind, std::string_view ip, std::string line);

// Writes `line`, of `kind`, as caused by the peer whose connection the calling
// thread serves; a plain line on a thread that serves none.
void logServedPeerLine(PeerLine kind, std::string line);

}  // namespace orvane::net
