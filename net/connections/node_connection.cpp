// The body of every connection thread: one frame at a time, the tick, the
// handshake and silence limits, the rate limit, the ban test, the
// dispatch to the message's handler, and the clean-up of the peer's tables
// when the connection ends for any reason.
#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>

#include "common/NetworkGroup.h"
#include "net/io/FrameReader.h"
#include "net/connections/MessageDispatch.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/connections/PeerConnection.h"
#include "net/PeerKeys.h"
#include "net/RateLimit.h"
#include "net/logging/PeerLog.h"

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;
using orvane::net::PeerLine;

constexpr nanoseconds kHandshakeLimit = 15s;
constexpr nanoseconds kTickInterval = 10s;
constexpr nanoseconds kTimeJump = 30s;
constexpr nanoseconds kTagInterval = 30s;
constexpr nanoseconds kSilenceLimit = 300s;

class ConnectionLoop {
public:
    ConnectionLoop(OrvaneNode& net, PeerConnection& connection, const MessageDispatchTable& table)
        : net_(net), connection_(connection), table_(table) {}

    // One pass: the limits, the tick, one read and its message. False when the connection must end.
    [[nodiscard]] bool pass() {
        const NetTime now = netSteadyNow();
        if (!connection_.verified && now - connection_.startedAt >= kHandshakeLimit) {
            net_.logFromPeer(PeerLine::Connection, connection_.ip,
                             "[SECURITY P2P] Handshake timeout from " + connection_.key + ". Closing.");
            return false;
        }
        if (now - connection_.lastTick > kTimeJump) {
            netLog("[WARN P2P] Time jump detected! (Possible sleep/hibernate). Resetting timers for " +
                   connection_.key);
            connection_.lastTick = now;
            connection_.lastTraffic = now;
        }
        // The side that accepted may write nothing before a HELLO, and a
        // dialler of this system refuses anything but HELLO_ACK first.
        if (connection_.verified && now - connection_.lastTick >= kTickInterval) tick(now);
        if (now - connection_.lastTraffic >= kSilenceLimit) {
            const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(netSteadyNow() - connection_.lastTraffic);
            net_.logFromPeer(PeerLine::Connection, connection_.ip,
                             "[WARN P2P] No traffic from " + connection_.key + " for " +
                                 std::to_string(silence.count()) + " ms. Closing.");
            return false;
        }
        return readAndServeOne();
    }

private:
    void tick(NetTime now) {
        {
            std::lock_guard lock(net_.pingMutex);
            net_.pingSentAt[connection_.key] = now;
        }
        (void)net_.sendBinaryMessage(connection_.fd, MessageType::PING, "");
        std::string probe;
        const ChainGuardNeural* model = net_.node.chainGuard.get();
        if (model != nullptr && connection_.verified && model->status().ready &&
            now - connection_.lastTagSent >= kTagInterval) {
            probe = ChainGuardNeural::requestTag();
            connection_.lastTagSent = now;
            connection_.tagPending = true;
        }
        (void)net_.sendBinaryMessage(connection_.fd, MessageType::GET_LATEST_BLOCK_INFO, probe);
        connection_.lastTick = now;
    }

    bool readAndServeOne() {
        MessageType type{};
        std::string payload;
        // Gives the message's bytes back to the budget on every way out of
        // this call, an exception from a handler included. A large frame
        // counts against the peer's host and group shares as well.
        orvane::net::InboundPayloadReservation reservation(
            connection_.ip, connection_.inbound ? orvane::net::PayloadSource::Inbound : orvane::net::PayloadSource::Own);
        const int result = orvane::net::receiveFullMessage(connection_.fd, type, payload, reservation,
                                                           connection_.verified, false);
        if (result == -2) return true;
        if (result == 0) {
            net_.logFromPeer(PeerLine::Connection, connection_.ip,
                             "[INFO handleClient] Peer closed: " + connection_.key);
            return false;
        }
        if (result != 1) {
            net_.logFromPeer(
                PeerLine::Invalid, connection_.ip,
                "[ERROR handleClient] Receive error from " + connection_.key + ". Result: " + std::to_string(result));
            return false;
        }
        connection_.lastTraffic = netSteadyNow();
        if (!connection_.verified && type != MessageType::HELLO && type != MessageType::HELLO_ACK) {
            net_.logFromPeer(
                PeerLine::Invalid, connection_.ip,
                "[SECURITY P2P] Closing " + connection_.key + ": message received before a valid handshake.");
            return false;
        }
        const double cost = messageCost(type, payload.size());
        if (!allowMessage(cost)) {
            std::ostringstream line;
            line << "[RLIMIT] Dropping msg type " << static_cast<int>(toByte(type)) << " from " << connection_.ip
                 << " (cost=" << cost << ", rate exceeded)";
            net_.logFromPeer(PeerLine::RateDrop, connection_.ip, line.str());
            return true;
        }
        if (closeIfBanned()) return false;
        dispatch(type, payload);
        if (connection_.endIsRequested()) return false;
        // A strike this message earned may have banned the IP.
        return !closeIfBanned();
    }

    // A peer this node dialled is one of the few it chose: however full the
    // inbound tables are, its frames are charged only to a bucket of its own,
    // which holds it to the rate of one host.
    bool allowMessage(double cost) {
        if (!connection_.inbound) return chargeBucket(dialledBucket_, cost, netSteadyNow());
        return net_.allowMessageFrom(connection_.ip, cost);
    }

    void dispatch(MessageType type, const std::string& payload) {
        const MessageHandler handler = table_.find(type);
        if (handler == nullptr) {
            net_.logFromPeer(
                PeerLine::Invalid, connection_.ip,
                "[WARN handleClient] Unknown msg " + std::to_string(toByte(type)) + " from " + connection_.key);
            return;
        }
        handler(net_, connection_, InboundMessage{type, payload});
    }

    bool closeIfBanned() {
        if (!net_.node.isBanned(connection_.ip)) return false;
        net_.logFromPeer(PeerLine::Refusal, connection_.ip,
                         "[SECURITY P2P] Closing " + connection_.key + ": banned IP.");
        return true;
    }

    OrvaneNode& net_;
    PeerConnection& connection_;
    const MessageDispatchTable& table_;
    TokenBucket dialledBucket_;  // outbound connections only
};

}  // namespace

void OrvaneNode::handleClient(int fd, const std::string& key, bool inbound) {
    serveConnection(fd, key, inbound, messageDispatchTable());
}

void OrvaneNode::serveConnection(int fd, const std::string& key, bool inbound, const MessageDispatchTable& table) {
    PeerConnection connection(fd, key, keyToIp(key), inbound, netSteadyNow());
    // Lines written below the code that knows the peer (the frames sent on
    // this thread) are charged to it as well.
    const orvane::net::ServedPeerScope servedPeer(peerLogLimiter, connection.ip);
    logFromPeer(PeerLine::Connection, connection.ip, "[DEBUG handleClient] Handling client: " + key);
    try {
        ConnectionLoop loop(*this, connection, table);
        while (networkRunning.load() && loop.pass()) {
        }
    } catch (const std::exception& failure) {
        logFromPeer(PeerLine::Invalid, connection.ip,
                    "[ERROR handleClient] Exception: " + std::string(failure.what()) + " for " + key);
    } catch (...) {
        logFromPeer(PeerLine::Invalid, connection.ip,
                    "[ERROR handleClient] Non-std exception for " + key + " (possible SEH or system error)");
    }
    forgetConnection(connection);
    // Through the gate: no frame of another thread may go out on a number being closed and reused.
    sendGates.close(fd);
    logFromPeer(PeerLine::Connection, connection.ip, "[INFO handleClient] Closed connection and removed peer: " + key);
}

void OrvaneNode::forgetConnection(const PeerConnection& connection) {
    const std::string& key = connection.key;
    {
        std::lock_guard lock(connectionsMutex);
        // A newer connection under the same key, or tables already cleared
        // by a stop, are not this connection's to clean.
        const auto entry = peerSockets.find(key);
        if (entry == peerSockets.end() || entry->second != connection.fd) return;
        peerSockets.erase(entry);
        peerSessionIds.erase(key);
        connectionInfo.erase(key);
        // An evicted connection gave its counts back when it was evicted.
        if (evictedConnections.erase(key) == 0) {
            const auto count = connectionsPerIp.find(orvane::hostKey(connection.ip));
            if (count != connectionsPerIp.end()) {
                if (count->second <= 1) {
                    connectionsPerIp.erase(count);
                } else {
                    --count->second;
                }
            }
            uint64_t& direction = connection.inbound ? inboundCount : outboundCount;
            if (direction > 0) --direction;
        }
    }
    {
        std::lock_guard lock(verifiedMutex);
        if (verifiedPeers.erase(key) > 0) {
            const bool ipStillVerified = std::any_of(verifiedPeers.begin(), verifiedPeers.end(),
                                                     [&connection](const std::string& other) { return keyToIp(other) == connection.ip; });
            if (!ipStillVerified) verifiedIps.erase(connection.ip);
        }
    }
    {
        std::lock_guard lock(syncMutex);
        if (syncStates.erase(key) > 0) {
            logFromPeer(PeerLine::Connection, connection.ip,
                        "[SYNC] Cleaned up sync state for disconnected peer: " + key);
        }
    }
    removePeerHeight(key);
    logFromPeer(PeerLine::Connection, connection.ip,
                "[HEIGHT TRACKING] Removed height tracking for disconnected peer: " + key);
    {
        std::lock_guard lock(pingMutex);
        pingSentAt.erase(key);
    }
    std::unique_lock lock(peerRuntimeMutex);
    peerRuntime.erase(key);
}
