// What a few hosts can do to a node's inbound places and to its dialler,
// measured against node processes in a network namespace of the bench's
// own (made with unshare; the bench reports and skips where that is
// refused). Nothing here is asserted: the figures are for reading.
//
// Places: a node process listens on port 9999; attackers on 4, 16 or 64
// loopback addresses in four /16 groups, or 64 addresses of one IPv6 /64,
// hold three connections each that send nothing (silent) or that shake
// hands and then idle, reconnecting at once whenever the node drops one.
// Meanwhile 30 newcomers from another group connect one after another and
// send a HELLO; the counters say how many got a HELLO_ACK within 5 s, the
// median and longest wait, and the node's resident memory.
//
// Silent addresses: a new node process whose book names k addresses that
// swallow SYNs (listeners with a full backlog) and one live peer of the same
// /16 sorting after them runs its discovery loop; the counter is the time
// until the live peer completed the handshake. Restart: a node that reached
// the live peer stops; 1,000 silent addresses of the live peer's /16 that
// sort before it join its book; the counter is the time the restarted node
// needs to reach the live peer again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "chain/Node.h"
#include "common/HomePath.h"
#include "net/OrvaneNode.h"
#include "net/peers/PeerDiscovery.h"
#include "net/wire/HandshakeText.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kPort = 9999;
constexpr uint8_t kHello = 18;
constexpr uint8_t kHelloAck = 19;

// ---- The namespace ---------------------------------------------------------------

bool runQuietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Enters a network namespace of its own once; false (with the reason) when refused.
bool enterNamespace(std::string& whyNot) {
    static int state = 0;  // 0 not tried, 1 in, -1 refused
    static std::string reason;
    if (state == 0) {
        if (::unshare(CLONE_NEWNET) != 0) {
            reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
            state = -1;
        } else if (!runQuietly("ip link set lo up")) {
            reason = "cannot bring up lo";
            state = -1;
        } else {
            state = 1;
        }
    }
    whyNot = reason;
    return state == 1;
}

// Adds every address of `addresses` to lo (IPv6 ones as /128 without duplicate detection).
void addAddresses(const std::vector<std::string>& addresses) {
    const std::string batch = "/tmp/orvane-places-bench-" + std::to_string(::getpid()) + ".ip";
    {
        std::ofstream out(batch);
        for (const std::string& a : addresses) {
            if (a.find(':') != std::string::npos) {
                out << "addr add " << a << "/128 dev lo nodad\n";
            } else {
                out << "addr add " << a << "/32 dev lo\n";
            }
        }
    }
    (void)runQuietly("ip -force -batch " + batch);
    std::filesystem::remove(batch);
}

// ---- Sockets and frames ------------------------------------------------------------

std::optional<sockaddr_storage> endpoint(const std::string& ip, uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (ip.find(':') != std::string::npos) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
        length = sizeof in6;
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        if (::inet_pton(AF_INET, ip.c_str(), &in4.sin_addr) != 1) return std::nullopt;
        length = sizeof in4;
    }
    return storage;
}

// A connected socket from `source` to `target`:9999, or -1.
int connectFrom(const std::string& source, const std::string& target) {
    socklen_t sourceLength = 0;
    socklen_t targetLength = 0;
    const auto from = endpoint(source, 0, sourceLength);
    const auto to = endpoint(target, kPort, targetLength);
    if (!from || !to) return -1;
    const int fd = ::socket(from->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval timeout{2, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*from), sourceLength) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&*to), targetLength) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string frame(uint8_t type, const std::string& payload) {
    std::string bytes;
    for (const uint32_t word : {0x4F525641u}) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((word >> shift) & 0xFF));
    }
    bytes.push_back(static_cast<char>(type));
    const auto length = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((length >> shift) & 0xFF));
    return bytes + payload;
}

std::string helloFrame(uint8_t type) {
    return frame(type, orvane::net::buildHandshakeText("", 0, Block::calculateConsensusHash()));
}

bool sendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads frames until one of `type` arrives; false on a close or at the deadline.
bool awaitFrame(int fd, uint8_t type, Clock::time_point deadline) {
    std::string buffer;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const int wait = static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count());
        if (::poll(&p, 1, std::max(wait, 1)) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        while (buffer.size() >= 9) {
            const uint32_t length = (static_cast<uint8_t>(buffer[5]) << 24) | (static_cast<uint8_t>(buffer[6]) << 16) |
                                    (static_cast<uint8_t>(buffer[7]) << 8) | static_cast<uint8_t>(buffer[8]);
            if (static_cast<uint8_t>(buffer[4]) == type) return true;
            if (buffer.size() < 9 + length) break;
            buffer.erase(0, 9 + length);
        }
    }
    return false;
}

// ---- Node processes ----------------------------------------------------------------------

// A node in a child process with HOME `home`: listening on port 9999, or
// running its discovery loop (and then writing the milliseconds until its
// first verified peer to the pipe). It stops when the pipe from the bench
// closes. A dialling node lives in a namespace of its own, joined to the
// bench's by a veth pair (10.200.0.2 to 10.200.0.1), since it would take the
// addresses of the bench's own interfaces for its own and never dial them.
class NodeProcess {
public:
    NodeProcess(const std::filesystem::path& home, bool listen, bool discover) {
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            runChild(home, listen, discover, toChild[0], fromChild[1]);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        control_ = toChild[1];
        reports_ = fromChild[0];
        if (discover) {
            (void)readLine(milliseconds(10000));  // "isolated"
            static int pairs = 0;
            const std::string outer = "pb" + std::to_string(++pairs);
            (void)runQuietly("ip link add " + outer + " type veth peer name inner");
            (void)runQuietly("ip link set inner netns " + std::to_string(pid_));
            (void)runQuietly("ip addr add 10.200.0.1/24 dev " + outer);
            (void)runQuietly("ip link set " + outer + " up");
            (void)!::write(control_, "g", 1);
        }
    }
    ~NodeProcess() {
        ::close(control_);
        int status = 0;
        (void)::waitpid(pid_, &status, 0);
        ::close(reports_);
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // The next line the child writes within `within`, or empty.
    std::string readLine(milliseconds within) {
        const auto deadline = Clock::now() + within;
        std::string line;
        while (Clock::now() < deadline) {
            pollfd p{reports_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(reports_, &c, 1) != 1) return line;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }

    [[nodiscard]] double residentMiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string word;
        while (status >> word) {
            if (word == "VmRSS:") {
                double kib = 0;
                status >> kib;
                return kib / 1024.0;
            }
        }
        return 0;
    }

private:
    [[noreturn]] static void runChild(const std::filesystem::path& home, bool listen, bool discover, int control,
                                      int reports) {
        ::setenv("HOME", home.c_str(), 1);
        std::signal(SIGPIPE, SIG_IGN);
        const std::string log = (home / "node.log").string();
        std::FILE* redirected = std::freopen(log.c_str(), "a", stderr);
        (void)redirected;
        const auto report = [reports](const std::string& line) {
            const std::string text = line + "\n";
            (void)!::write(reports, text.data(), text.size());
        };
        if (discover) {
            if (::unshare(CLONE_NEWNET) != 0) std::_Exit(3);
            report("isolated");
            char go = 0;
            if (::read(control, &go, 1) != 1) std::_Exit(3);
            (void)runQuietly("ip link set lo up");
            (void)runQuietly("ip addr add 10.200.0.2/24 dev inner");
            (void)runQuietly("ip link set inner up");
            (void)runQuietly("ip route add default via 10.200.0.1");
        }
        {
            Node chain(getHomePath("orvane"), Node::CHAINGUARD_DISABLED);
            OrvaneNode net(kPort, chain, OrvaneNode::FULL_NODE);
            if (listen) net.startListening({});
            std::atomic<bool> running{true};
            std::thread discovery;
            const auto start = Clock::now();
            if (discover) discovery = std::thread([&] { peerDiscoveryLoop(running, &chain, &net); });
            report("ready");
            bool found = !discover;
            while (true) {
                pollfd p{control, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) break;  // the bench closed the pipe
                if (!found && !net.getVerifiedPeers().empty()) {
                    found = true;
                    report(std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()));
                }
            }
            running.store(false);
            net.interruptOutboundRequests();
            if (discovery.joinable()) discovery.join();
            net.stop();
        }
        std::_Exit(0);
    }

    pid_t pid_ = -1;
    int control_ = -1;
    int reports_ = -1;
};

std::filesystem::path freshHome(const std::string& name) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("orvane-places-bench-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

// ---- Peers the bench plays ----------------------------------------------------------------

// Listeners that accept nothing: each holds one connection it never accepts
// in a backlog of one, so that the kernel drops every further SYN.
class SilentAddresses {
public:
    explicit SilentAddresses(const std::vector<std::string>& addresses) {
        addAddresses(addresses);
        for (const std::string& address : addresses) {
            socklen_t length = 0;
            const auto at = endpoint(address, kPort, length);
            const int fd = ::socket(at->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (::bind(fd, reinterpret_cast<const sockaddr*>(&*at), length) != 0 || ::listen(fd, 0) != 0) {
                ::close(fd);
                continue;
            }
            fds_.push_back(fd);
            const int filler = connectFrom("127.0.0.1", address);
            if (filler >= 0) fds_.push_back(filler);
        }
    }
    ~SilentAddresses() {
        for (const int fd : fds_) ::close(fd);
    }
    SilentAddresses(const SilentAddresses&) = delete;
    SilentAddresses& operator=(const SilentAddresses&) = delete;

private:
    std::vector<int> fds_;
};

// A live peer at `address`: answers every HELLO with a HELLO_ACK and keeps
// the connection, reading and dropping whatever comes.
class LivePeer {
public:
    explicit LivePeer(const std::string& address) {
        addAddresses({address});
        socklen_t length = 0;
        const auto at = endpoint(address, kPort, length);
        listener_ = ::socket(at->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        (void)::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&*at), length) != 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("live peer cannot listen at " + address);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~LivePeer() {
        stopping_.store(true);
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        for (const int fd : connections_) ::close(fd);
    }
    LivePeer(const LivePeer&) = delete;
    LivePeer& operator=(const LivePeer&) = delete;

private:
    void serve() {
        while (!stopping_.load()) {
            std::vector<pollfd> watched{{listener_, POLLIN, 0}};
            for (const int fd : connections_) watched.push_back({fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
            if (watched[0].revents != 0) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections_.push_back(fd);
            }
            for (size_t i = 1; i < watched.size(); ++i) {
                if (watched[i].revents == 0) continue;
                char chunk[65536];
                const ssize_t n = ::recv(watched[i].fd, chunk, sizeof chunk, 0);
                if (n <= 0) continue;
                // The first bytes on a connection are the dialler's HELLO.
                if (answered_.insert(watched[i].fd).second) (void)sendAll(watched[i].fd, helloFrame(kHelloAck));
            }
        }
    }

    int listener_ = -1;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::vector<int> connections_;
    std::set<int> answered_;
};

// ---- Places ---------------------------------------------------------------------------------

enum class Attack { None, Silent, HandshakeThenIdle };

const std::string kNodeIpv6 = "fd00:0:0:2::1";

std::vector<std::string> attackerAddresses(int count, bool sixtyFour) {
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i) {
        if (sixtyFour) {
            addresses.push_back("fd00:0:0:1::" + std::to_string(i + 1));
        } else {
            addresses.push_back("127." + std::to_string(10 + i % 4) + ".0." + std::to_string(i / 4 + 1));
        }
    }
    return addresses;
}

// Keeps three connections from each address open, reconnecting at once.
class Attackers {
public:
    Attackers(std::vector<std::string> addresses, Attack attack) : attack_(attack) {
        for (const std::string& a : addresses) {
            for (int i = 0; i < 3; ++i) slots_.push_back({a, -1});
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Attackers() {
        stopping_.store(true);
        thread_.join();
        for (const Slot& slot : slots_) {
            if (slot.fd >= 0) ::close(slot.fd);
        }
    }
    Attackers(const Attackers&) = delete;
    Attackers& operator=(const Attackers&) = delete;

    [[nodiscard]] long connects() const { return connects_.load(); }

private:
    struct Slot {
        std::string address;
        int fd;
    };
    void run() {
        while (!stopping_.load()) {
            for (Slot& slot : slots_) {
                if (slot.fd < 0) {
                    // The node's address of the same family (::1 takes no other source).
                    const std::string target = slot.address.find(':') != std::string::npos ? kNodeIpv6 : "127.0.0.1";
                    slot.fd = connectFrom(slot.address, target);
                    if (slot.fd >= 0) {
                        ++connects_;
                        if (attack_ == Attack::HandshakeThenIdle) (void)sendAll(slot.fd, helloFrame(kHello));
                    }
                    continue;
                }
                pollfd p{slot.fd, POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) continue;
                char chunk[65536];
                if (::recv(slot.fd, chunk, sizeof chunk, MSG_DONTWAIT) <= 0) {
                    ::close(slot.fd);
                    slot.fd = -1;
                }
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
    }

    Attack attack_;
    std::vector<Slot> slots_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> connects_{0};
};

void placesUnderAttack(benchmark::State& state, Attack attack, int addresses, bool sixtyFour) {
    std::string whyNot;
    if (!enterNamespace(whyNot)) {
        state.SkipWithError(("no network namespace: " + whyNot).c_str());
        return;
    }
    const std::vector<std::string> attackers = attackerAddresses(addresses, sixtyFour);
    if (sixtyFour) {
        std::vector<std::string> all = attackers;
        all.push_back(kNodeIpv6);
        addAddresses(all);
    }
    for (auto _ : state) {
        NodeProcess node(freshHome("places"), true, false);
        (void)node.readLine(milliseconds(30000));
        std::this_thread::sleep_for(milliseconds(500));
        std::optional<Attackers> attack_;
        if (attack != Attack::None) attack_.emplace(attackers, attack);
        std::this_thread::sleep_for(milliseconds(3000));
        constexpr int kNewcomers = 30;
        int shookHands = 0;
        std::vector<double> waits;
        for (int i = 0; i < kNewcomers; ++i) {
            const auto start = Clock::now();
            const int fd = connectFrom("127.200.0." + std::to_string(i + 1), "127.0.0.1");
            if (fd >= 0 && sendAll(fd, helloFrame(kHello)) && awaitFrame(fd, kHelloAck, start + milliseconds(5000))) {
                ++shookHands;
                waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            }
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(milliseconds(200));
        }
        std::sort(waits.begin(), waits.end());
        state.counters["newcomers_in"] = shookHands;
        state.counters["newcomers_tried"] = kNewcomers;
        state.counters["wait_median_ms"] = waits.empty() ? -1 : waits[waits.size() / 2];
        state.counters["wait_max_ms"] = waits.empty() ? -1 : waits.back();
        state.counters["attacker_connects"] = attack_ ? static_cast<double>(attack_->connects()) : 0;
        state.counters["node_rss_mib"] = node.residentMiB();
    }
}

// ---- Silent addresses and a restart ---------------------------------------------------------

// Appends to the book in the node's data directory under `home`.
void writeBook(const std::filesystem::path& home, const std::vector<std::string>& addresses) {
    std::filesystem::create_directories(home / ".orvane");
    std::ofstream out(home / ".orvane" / "peers.wpk", std::ios::app);
    for (const std::string& a : addresses) out << a << "\n";
}

void silentAddressesBeforeALivePeer(benchmark::State& state, int silent) {
    std::string whyNot;
    if (!enterNamespace(whyNot)) {
        state.SkipWithError(("no network namespace: " + whyNot).c_str());
        return;
    }
    for (auto _ : state) {
        const std::string base = "10." + std::to_string(silent) + ".";
        std::vector<std::string> swallowing;
        for (int i = 0; i < silent; ++i) swallowing.push_back(base + "0." + std::to_string(i + 1));
        const std::string live = base + "9.1";  // the same /16, sorting after them
        const SilentAddresses holes(swallowing);
        const LivePeer peer(live);
        const auto home = freshHome("silent-" + std::to_string(silent));
        writeBook(home, swallowing);
        writeBook(home, {live});
        NodeProcess node(home, false, true);
        (void)node.readLine(milliseconds(30000));
        const std::string reached = node.readLine(milliseconds(400000));
        state.counters["live_peer_after_ms"] = reached.empty() ? -1 : std::stod(reached);
    }
}

void restartWithAThousandSilentAddresses(benchmark::State& state) {
    std::string whyNot;
    if (!enterNamespace(whyNot)) {
        state.SkipWithError(("no network namespace: " + whyNot).c_str());
        return;
    }
    for (auto _ : state) {
        const std::string live = "1.0.99.1";
        std::vector<std::string> swallowing;
        for (int i = 0; i < 1000; ++i) swallowing.push_back("1.0." + std::to_string(i / 20) + "." + std::to_string(i % 20 + 1));
        const SilentAddresses holes(swallowing);
        const LivePeer peer(live);
        const auto home = freshHome("restart");
        writeBook(home, {live});
        double first = -1;
        {
            NodeProcess node(home, false, true);
            (void)node.readLine(milliseconds(30000));
            const std::string reached = node.readLine(milliseconds(60000));
            first = reached.empty() ? -1 : std::stod(reached);
            // Let a discovery cycle record the handshake before the stop.
            std::this_thread::sleep_for(milliseconds(11000));
        }
        // Addresses other peers announced while the node ran, all before the live peer in text order.
        writeBook(home, swallowing);
        NodeProcess restarted(home, false, true);
        (void)restarted.readLine(milliseconds(30000));
        const std::string reached = restarted.readLine(milliseconds(400000));
        state.counters["first_start_ms"] = first;
        state.counters["after_restart_ms"] = reached.empty() ? -1 : std::stod(reached);
    }
}

void registerAll() {
    std::signal(SIGPIPE, SIG_IGN);
    const auto once = [](benchmark::internal::Benchmark* b) {
        b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    once(benchmark::RegisterBenchmark("Places/unattacked", placesUnderAttack, Attack::None, 0, false));
    for (const Attack attack : {Attack::Silent, Attack::HandshakeThenIdle}) {
        const std::string kind = attack == Attack::Silent ? "silent" : "handshake_idle";
        for (const int addresses : {4, 16, 64}) {
            once(benchmark::RegisterBenchmark(("Places/" + kind + "/ipv4_" + std::to_string(addresses)).c_str(),
                                              placesUnderAttack, attack, addresses, false));
        }
        once(benchmark::RegisterBenchmark(("Places/" + kind + "/ipv6_64_of_one_64").c_str(), placesUnderAttack,
                                          attack, 64, true));
    }
    for (const int silent : {1, 4, 8, 16}) {
        once(benchmark::RegisterBenchmark(("Discovery/silent_" + std::to_string(silent)).c_str(),
                                          silentAddressesBeforeALivePeer, silent));
    }
    once(benchmark::RegisterBenchmark("Discovery/restart_after_1000_silent", restartWithAThousandSilentAddresses));
}

const int registered = (registerAll(), 0);

}  // namespace
