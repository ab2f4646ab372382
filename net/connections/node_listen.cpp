// The listening sockets and their threads: accept, name the peer, refuse a
// banned IP, admit within the limits and start the connection thread.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "net/io/PeerSocket.h"

namespace {

using orvane::net::PeerLine;

constexpr int kListenBacklog = 4096;

// The numeric IP and port of an accepted peer; "unknown" and 0 when the
// address cannot be written as text.
std::pair<std::string, int> remoteEndpoint(const sockaddr_storage& address, socklen_t length) {
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return {"unknown", 0};
    }
    int port = 0;
    const char* end = service + std::strlen(service);
    if (std::from_chars(service, end, port).ptr != end) port = 0;
    return {normalizeIp(host), port};
}

// Out of descriptors or kernel memory: accepting again at once would fail
// the same way, so the listener waits instead of spinning.
bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Whether an IPv6 listening socket takes IPv4 connections too (as mapped
// addresses): then it already holds the port for IPv4, and a bind of an
// IPv4 socket to it could only fail.
bool servesIpv4Too(int listening) {
    int v6Only = 1;
    socklen_t length = sizeof v6Only;
    return ::getsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, &length) == 0 && v6Only == 0;
}

}  // namespace

int OrvaneNode::createListenSocket(int family, uint16_t listenPort) {
    const char* familyName = family == AF_INET6 ? "AF_INET6" : "AF_INET";
    const int listening = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (listening < 0) {
        netLog(std::string("[ERROR] socket(") + familyName + ") failed: " + std::strerror(errno));
        return -1;
    }
    const int on = 1;
    const int off = 0;
    (void)::setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = -1;
    if (family == AF_INET6) {
        (void)::setsockopt(listening, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(listenPort);
        bound = ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(listenPort);
        bound = ::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0) {
        netLog(std::string("[ERROR] bind(") + familyName + "," + std::to_string(listenPort) +
               ") failed: " + std::strerror(errno));
        ::close(listening);
        return -1;
    }
    if (::listen(listening, kListenBacklog) != 0) {
        netLog(std::string("[ERROR] listen failed: ") + std::strerror(errno));
        ::close(listening);
        return -1;
    }
    return listening;
}

void OrvaneNode::startListening(const ListenCallback& callback) {
    listenCallback = callback;
    const auto listenPort = static_cast<uint16_t>(port);
    listenSockets[1] = createListenSocket(AF_INET6, listenPort);
    if (listenSockets[1] < 0) {
        netLog("[WARN Network] IPv6 listen failed. Continuing without it.");
    } else {
        netLog("[INFO Network] Listening on [::]:" + std::to_string(port) + " (dual stack if supported)");
        listenThreads[1] = std::thread([this, listening = listenSockets[1]] { listenLoopOn(listening); });
    }
    if (listenSockets[1] >= 0 && servesIpv4Too(listenSockets[1])) return;
    listenSockets[0] = createListenSocket(AF_INET, listenPort);
    if (listenSockets[0] >= 0) {
        netLog("[INFO Network] Listening on 0.0.0.0:" + std::to_string(port));
        listenThreads[0] = std::thread([this, listening = listenSockets[0]] { listenLoopOn(listening); });
    } else if (listenSockets[1] < 0) {
        netLog("[ERROR Network] No listening sockets created. Node won't accept peers.");
    }
}

void OrvaneNode::listenLoopOn(int listening) {
    const auto stopped = [listening] {
        netLog("[INFO Network] Listening loop stopped on socket " + std::to_string(listening) + ".");
    };
    while (networkRunning.load()) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int client = ::accept(listening, reinterpret_cast<sockaddr*>(&address), &length);
        if (client < 0) {
            const int error = errno;
            // stop shuts the socket down to wake this accept; that is no failure.
            if (!networkRunning.load()) break;
            if (error == EINTR || error == EBADF) {
                netLog("[DEBUG Network] accept interrupted/bad fd; exiting listening loop.");
                break;
            }
            netLog(std::string("[ERROR Network] accept failed: ") + std::strerror(error));
            if (isResourceShortage(error)) netPause(std::chrono::milliseconds(100));
            continue;
        }
        enableTcpNoDelay(client);
        enableTcpKeepAlive(client);
        const auto [ip, remotePort] = remoteEndpoint(address, length);
        // A peer opens connections at its own pace: what it makes the
        // listener write goes through the limiter of its host and group.
        logFromPeer(PeerLine::Connection, ip,
                    "[INFO Network] Accepted connection from: " + ip + ":" + std::to_string(remotePort));
        if (node.isBanned(ip)) {
            logFromPeer(PeerLine::Refusal, ip, "[WARN Network] Rejected banned peer " + ip);
            ::close(client);
            continue;
        }
        const std::string key = makePeerKey(ip, remotePort);
        if (!registerConnection(key, ip, client, true)) {
            logFromPeer(PeerLine::Refusal, ip, "[SECURITY] Reject inbound (limits): " + ip);
            ::close(client);
            continue;
        }
        try {
            startPeerHandler(client, key, true);
        } catch (const std::exception& e) {
            netLog("[ERROR Network] Could not start the connection thread for " + key + ": " + e.what());
            forgetUnservedConnection(key, client, true);
        }
    }
    stopped();
}
