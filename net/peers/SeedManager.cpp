/*
 * Finds which built-in seeds accept a TCP connection. Each seed name is resolved to numeric
 * addresses, those the node must not dial are dropped, and the rest are probed one after another
 * with a non-blocking connect. An address counts as online once its connect succeeds; the socket
 * is then closed at once. Failed lookups and probes yield an empty list or false, not an
 * exception.
 */
#include "net/peers/SeedManager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "net/AddressClass.h"
#include "net/NetLog.h"
#include "net/peers/SeedList.h"

namespace {

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// A failed lookup gives a null list, which callers walk as empty and for which the deleter is not
// run. Asking for stream sockets only keeps the resolver from repeating an address for each socket
// type.
AddressList resolve(const std::string& host, const char* service, int protocol) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = protocol;
    addrinfo* raw = nullptr;
    if (getaddrinfo(host.c_str(), service, &hints, &raw) != 0) raw = nullptr;
    return AddressList(raw, &freeaddrinfo);
}

// Closes the descriptor when it goes out of scope.
class ProbeSocket {
public:
    explicit ProbeSocket(int fd) noexcept : fd_(fd) {}
    ~ProbeSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Not copyable, because two owners would close the same descriptor twice, and the second close
    // could hit an unrelated file that had reused the number.
    ProbeSocket(const ProbeSocket&) = delete;
    ProbeSocket& operator=(const ProbeSocket&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Whether a non-blocking connect to `address` completes within `timeout`.
bool probeOne(const addrinfo& address, std::chrono::milliseconds timeout) {
    const ProbeSocket socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
    if (socket.get() < 0) return false;
    const int flags = ::fcntl(socket.get(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) < 0) return false;
    // A non-blocking connect normally reports EINPROGRESS, which means the outcome is still to
    // come; other errors end the probe here.
    if (::connect(socket.get(), address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd waiting{socket.get(), POLLOUT, 0};
    for (;;) {
        // Recomputed on each pass, so a signal that interrupts poll does not restart the full
        // wait. With 1000 ms allowed and a signal after 400, the next poll gets about 600.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Held at zero or above, since a negative time-out would make poll wait without limit.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0) break;
        if (ready == 0 || errno != EINTR) return false;
    }
    // Poll also reports a refused connect as ready, so only a pending socket error of 0 proves
    // that the connection was made.
    int pending = 0;
    socklen_t length = sizeof pending;
    return ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
}

}  // namespace

namespace SeedManager {

std::vector<std::string> getDnsSeeds() { return {kSeedEndpoints.begin(), kSeedEndpoints.end()}; }

std::vector<std::string> resolveDnsToIps(const std::string& host) {
    std::vector<std::string> addresses;
    const AddressList list = resolve(host, nullptr, 0);
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (entry->ai_family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        } else if (entry->ai_family == AF_INET6) {
            raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        } else {
            continue;
        }
        if (inet_ntop(entry->ai_family, raw, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
    return addresses;
}

bool isNodeOnline(const std::string& host, int port) {
    if (port < 1 || port > 65535) return false;
    const AddressList list = resolve(host, std::to_string(port).c_str(), IPPROTO_TCP);
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        // Each address has its own second, so a host with three silent addresses can block the
        // caller for about three.
        if (probeOne(*entry, std::chrono::seconds(1))) return true;
    }
    return false;
}

std::vector<std::string> pingAndValidateSeeds(const OwnAddresses& own) {
    std::vector<std::string> reachable;
    for (const std::string& seed : getDnsSeeds()) {
        for (const std::string& address : resolveDnsToIps(seed)) {
            // A seed that is this node (a loopback default, its own interface)
            // would be probed, saved and dialled as a peer of itself.
            if (const auto reason = undialableReason(address, own)) {
                netLog("[DEBUG SeedManager] Skipping seed " + address + " (" + *reason + ").");
                continue;
            }
            // The address is already numeric, so the lookup inside only parses it and the probe
            // tests exactly the address that passed the check above.
            if (isNodeOnline(address, kSeedPort)) {
                netLog("[INFO SeedManager] Discovered active node: " + address);
                reachable.push_back(address);
            } else {
                netLog("[DEBUG SeedManager] Node " + address + " is not online or not reachable.");
            }
        }
    }
    return reachable;
}

std::vector<std::string> pingAndValidateSeeds() { return pingAndValidateSeeds(OwnAddresses{}); }

}  // namespace SeedManager
