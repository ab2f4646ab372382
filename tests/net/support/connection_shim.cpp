/*
 * Runs real TCP connections against a node under test. Accepted and dialled sockets take separate
 * paths to serve(), which registers them with the node and gives each a thread running
 * handleClient. The list of served connections is shared between the accept thread, callers of
 * dial() and stop(), and is guarded by threadsMutex_. Shutdown goes in order: the accept thread
 * ends first, then the sockets are shut down, then their threads are joined.
 */
#include "connection_shim.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "net/PeerKeys.h"
#include "node_access.h"

namespace orvane::test {

namespace {

// Takes numeric IPv4 only: inet_pton returns 1 for a valid address and 0 for a host name, which is
// not looked up.
bool toAddress(const std::string& ip, int port, sockaddr_in& address) {
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) == 1;
}

}  // namespace

ConnectionShim::ConnectionShim(OrvaneNode& net, std::chrono::milliseconds receiveTimeout)
    : net_(net), receiveTimeout_(receiveTimeout) {}

ConnectionShim::~ConnectionShim() { stop(); }

void ConnectionShim::applyPeerSocketOptions(int socket) const {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    timeval receive{};
    // Split in two because tv_usec must stay below a million: 2500 ms becomes 2 s and 500000 us. A
    // time-out of 0 would mean waiting without limit.
    receive.tv_sec = static_cast<time_t>(receiveTimeout_.count() / 1000);
    receive.tv_usec = static_cast<suseconds_t>((receiveTimeout_.count() % 1000) * 1000);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof(receive));
    timeval send{};
    send.tv_sec = 30;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof(send));
}

bool ConnectionShim::listen(const std::string& address, int port) {
    sockaddr_in bound{};
    if (!toAddress(address, port, bound)) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    socklen_t length = sizeof(bound);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        ::close(fd);
        return false;
    }
    // Set before the thread starts, since acceptLoop reads it. getsockname has overwritten
    // `bound`, so a request for port 0 yields the port the system picked.
    listenFd_ = fd;
    listeningPort_ = ntohs(bound.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void ConnectionShim::acceptLoop() {
    while (running_.load()) {
        sockaddr_storage remote{};
        socklen_t length = sizeof(remote);
        const int socket = ::accept(listenFd_, reinterpret_cast<sockaddr*>(&remote), &length);
        if (socket < 0) {
            if (errno == EINTR) continue;
            return;  // shut down by stop()
        }
        // stop() clears running_ before it shuts the listener down, so a connection accepted in
        // between is closed here instead of served.
        if (!running_.load()) {
            ::close(socket);
            return;
        }
        applyPeerSocketOptions(socket);
        char host[NI_MAXHOST] = {};
        char service[NI_MAXSERV] = {};
        std::string ip = "unknown";
        int port = 0;
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&remote), length, host, sizeof(host), service, sizeof(service),
                          NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
            ip = normalizeIp(host);
            port = std::atoi(service);
        }
        if (net_.node.isBanned(ip)) {
            ::close(socket);
            continue;
        }
        (void)serve(socket, makePeerKey(ip, port), true);
    }
}

bool ConnectionShim::dial(const std::string& ip, int port, const std::string& sourceAddress) {
    sockaddr_in target{};
    if (!running_.load() || !toAddress(ip, port, target)) return false;
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (socket < 0) return false;
    applyPeerSocketOptions(socket);
    sockaddr_in source{};
    // Binding to port 0 fixes only the source address and leaves the port to the system.
    const bool bindFailed = !sourceAddress.empty() &&
                            (!toAddress(sourceAddress, 0, source) ||
                             ::bind(socket, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0);
    // The HELLO is sent before serve() starts the thread, so it precedes whatever handleClient
    // writes.
    if (bindFailed || ::connect(socket, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0 ||
        !net_.sendBinaryMessage(socket, MessageType::HELLO, net_.myHandshakePayload())) {
        ::close(socket);
        return false;
    }
    return serve(socket, makePeerKey(ip, port), false);
}

// Takes over the socket: it is closed here when the node refuses it, so callers must not close it
// after a false result.
bool ConnectionShim::serve(int socket, const std::string& key, bool inbound) {
    if (!registerTestConnection(net_, key, socket, inbound)) {
        ::close(socket);
        return false;
    }
    // Held until served.thread is assigned, so neither reapFinished() nor stop() can meet an entry
    // whose thread is not yet in place.
    std::lock_guard lock(threadsMutex_);
    reapFinished();
    Served& served = served_.emplace_back(key, socket);
    served.thread = std::thread([this, &served, inbound] {
        net_.handleClient(served.socket, served.key, inbound);
        served.finished = true;
    });
    return true;
}

void ConnectionShim::reapFinished() {
    for (auto entry = served_.begin(); entry != served_.end();) {
        if (!entry->finished.load()) {
            ++entry;
            continue;
        }
        entry->thread.join();
        entry = served_.erase(entry);
    }
}

void ConnectionShim::stop() {
    // Only the first call does the work, so the destructor may follow an explicit stop().
    if (!running_.exchange(false)) return;
    if (listenFd_ >= 0) {
        ::shutdown(listenFd_, SHUT_RDWR);
        if (acceptThread_.joinable()) acceptThread_.join();
        ::close(listenFd_);
        listenFd_ = -1;
    }
    std::list<Served> served;
    {
        std::lock_guard lock(threadsMutex_);
        // Swapping a list moves no elements, so the references held by the running threads stay
        // valid.
        served.swap(served_);
    }
    {
        // A socket still registered under its key is still open: its thread
        // removes it under this mutex before it closes it.
        std::lock_guard lock(net_.connectionsMutex);
        for (const Served& connection : served) {
            const auto entry = net_.peerSockets.find(connection.key);
            if (entry != net_.peerSockets.end() && entry->second == connection.socket) {
                ::shutdown(connection.socket, SHUT_RDWR);
            }
        }
    }
    // Joined after connectionsMutex is released, because each thread needs it to remove its
    // socket; joining under it would deadlock.
    for (Served& connection : served) connection.thread.join();
}

}  // namespace orvane::test
