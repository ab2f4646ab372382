// The connection loop over loopback: one-shot handshakes per second (a
// verified request socket opened against a node whose connection loop
// answers the HELLO, then closed) and frames dispatched per second through
// one verified connection served by OrvaneNode::handleClient (PING_ACKs,
// each batch closed by a PING whose answer shows the loop has caught up).
// The rate limit of the loopback IP is lifted so that every frame reaches
// its handler; standard error goes to /dev/null, since every frame writes a
// debug line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "chain/Node.h"
#include "net/wire/FrameHead.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "bench/support/LoopbackListener.h"
#include "bench/support/QuietOutput.h"

namespace {

using orvane::bench::QuietOutput;
using orvane::net::decodeFrameHead;
using orvane::net::encodeFrameHead;
using orvane::net::FrameHead;
using orvane::net::FrameHeadBytes;

void setNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// A node listening on a free loopback port, each accepted connection
// registered and served by handleClient on a thread of its own.
class ServingNode {
public:
    ServingNode() {
        std::signal(SIGPIPE, SIG_IGN);
        path_ = std::filesystem::temp_directory_path() / ("orvane-handshake-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
        chain_ = std::make_unique<Node>((path_ / "chain").string(), Node::CHAINGUARD_DISABLED);
        // One-shot sockets dial the node's own port: the port this node listens on.
        net_ = std::make_unique<OrvaneNode>(listener_.port(), *chain_, OrvaneNode::QUERY_ONLY);
        {
            std::lock_guard lock(net_->rateMutex);
            net_->rateLimits.hosts.bucketFor("127.0.0.1") = TokenBucket{100.0, 1e12, std::nullopt};
            net_->rateLimits.groups.bucketFor("127.0.0.0/16") = TokenBucket{400.0, 1e12, std::nullopt, 400.0};
        }
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }

    ~ServingNode() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        acceptThread_.join();
        {
            std::lock_guard lock(net_->connectionsMutex);
            for (const auto& [key, socket] : net_->peerSockets) ::shutdown(socket, SHUT_RDWR);
        }
        for (std::thread& thread : connections_) thread.join();
        net_.reset();
        chain_.reset();
        std::filesystem::remove_all(path_);
    }

    ServingNode(const ServingNode&) = delete;
    ServingNode& operator=(const ServingNode&) = delete;

    [[nodiscard]] OrvaneNode& net() { return *net_; }
    [[nodiscard]] int port() const { return listener_.port(); }

private:
    void acceptLoop() {
        while (true) {
            sockaddr_in remote{};
            socklen_t length = sizeof(remote);
            const int fd = ::accept(listener_.fd(), reinterpret_cast<sockaddr*>(&remote), &length);
            if (fd < 0) return;
            setNoDelay(fd);
            timeval timeout{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            const std::string key = makePeerKey("127.0.0.1", ntohs(remote.sin_port));
            {
                std::lock_guard lock(net_->connectionsMutex);
                net_->peerSockets[key] = fd;
                net_->peerSessionIds[key] = ++net_->nextSessionId;
                net_->connectionInfo[key] = {true, std::chrono::system_clock::now(), std::chrono::steady_clock::now(), std::nullopt};
                ++net_->connectionsPerIp["127.0.0.1"];
                ++net_->inboundCount;
            }
            // Connections of finished one-shot requests are joined as new ones come.
            while (connections_.size() >= 32) {
                connections_.front().join();
                connections_.pop_front();
            }
            connections_.emplace_back([this, fd, key] { net_->handleClient(fd, key, true); });
        }
    }

    orvane::bench::LoopbackListener listener_{128};
    std::filesystem::path path_;
    std::unique_ptr<Node> chain_;
    std::unique_ptr<OrvaneNode> net_;
    std::thread acceptThread_;
    std::deque<std::thread> connections_;  // the accept thread, then the destructor
};

void BM_OneShotHandshake(benchmark::State& state) {
    const QuietOutput quiet;
    ServingNode serving;
    for (auto _ : state) {
        const int fd = serving.net().connectVerifiedRequestSocket("127.0.0.1:9999", 5);
        if (fd < 0) {
            state.SkipWithError("a one-shot handshake failed");
            break;
        }
        ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneShotHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string frame(MessageType type, const std::string& payload) {
    const FrameHeadBytes head = encodeFrameHead(type, static_cast<uint32_t>(payload.size()));
    return std::string(head.begin(), head.end()) + payload;
}

bool sendBytes(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t result = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result <= 0) return false;
        sent += static_cast<size_t>(result);
    }
    return true;
}

// Reads frames until one of `type`; false when the connection ends first.
bool readUntil(int fd, MessageType type) {
    while (true) {
        FrameHeadBytes head{};
        for (size_t got = 0; got < head.size();) {
            const ssize_t result = ::recv(fd, head.data() + got, head.size() - got, 0);
            if (result <= 0) return false;
            got += static_cast<size_t>(result);
        }
        const FrameHead decoded = decodeFrameHead(head);
        std::string payload(decoded.payloadLength, '\0');
        for (size_t got = 0; got < payload.size();) {
            const ssize_t result = ::recv(fd, payload.data() + got, payload.size() - got, 0);
            if (result <= 0) return false;
            got += static_cast<size_t>(result);
        }
        if (decoded.type == toByte(type)) return true;
    }
}

void BM_FramesDispatched(benchmark::State& state) {
    const QuietOutput quiet;
    ServingNode serving;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(serving.port()));
    setNoDelay(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        !sendBytes(fd, frame(MessageType::HELLO, serving.net().myHandshakePayload())) ||
        !readUntil(fd, MessageType::PEER_LIST)) {
        state.SkipWithError("the handshake failed");
        ::close(fd);
        return;
    }
    const auto batch = static_cast<size_t>(state.range(0));
    std::string frames;
    for (size_t i = 0; i < batch; ++i) frames += frame(MessageType::PING_ACK, "");
    frames += frame(MessageType::PING, "");
    for (auto _ : state) {
        if (!sendBytes(fd, frames) || !readUntil(fd, MessageType::PING_ACK)) {
            state.SkipWithError("the connection ended");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch + 1));
    ::close(fd);
}
BENCHMARK(BM_FramesDispatched)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
