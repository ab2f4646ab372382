/*
 * Starts two nodes on one shared port by probing for a free port and then opening both sides on
 * it, with a fresh pair for each attempt. Opening a side stores its chain, then builds chain
 * state, network node and shim in that order, each on top of the one before. Dialling and peer
 * keys rely on the port, which is recorded once both listeners are up.
 */
#include "node_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "chain/ChainStore.h"
#include "net/PeerKeys.h"
#include "support/StderrCapture.h"
#include "testkit/StoredChain.h"

namespace orvane::test {

namespace {

constexpr int kPortAttempts = 8;

// A port the kernel has free on `address` right now; 0 when none is given.
int freePortOn(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    // The port stays 0, which makes bind pick a free one that getsockname then reads back. The
    // probe socket is closed before returning, so another process can take the port first; the
    // retries in start cover that.
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    int port = 0;
    socklen_t length = sizeof(bound);
    if (::inet_pton(AF_INET, address.c_str(), &bound.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        port = ntohs(bound.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace

// Two different loopback addresses let both nodes listen on the same port number. Any index other
// than 0 means the second node.
std::string NodePair::address(int index) { return index == 0 ? "127.0.77.1" : "127.0.77.2"; }

std::string NodePair::dialledKey(int to) const { return makePeerKey(address(to), port_); }

std::unique_ptr<NodePair> NodePair::start(const std::vector<Block>& first, const std::vector<Block>& second,
                                          std::string& whyNot) {
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        // Only the second address is probed; whether the port is also free on the first shows when
        // side 0 starts to listen.
        const int port = freePortOn(address(1));
        if (port == 0) continue;
        std::unique_ptr<NodePair> pair(new NodePair());
        // If either side fails, the pair is destroyed at the end of this pass, which stops a
        // listener that did start and frees its port.
        if (pair->open(0, first, port) && pair->open(1, second, port)) {
            pair->port_ = port;
            return pair;
        }
    }
    whyNot = "no port could be bound on both " + address(0) + " and " + address(1);
    return nullptr;
}

bool NodePair::open(int index, const std::vector<Block>& blocks, int port) {
    const std::string path = (home_.path() / ("node" + std::to_string(index))).string();
    std::filesystem::remove_all(path);
    if (!blocks.empty()) {
        std::filesystem::create_directories(path);
        std::string error;
        // The store lives only inside this block, so the database is closed again before Node
        // opens it. With no blocks, Node gets a path that does not exist yet.
        std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
        if (!store) return false;
        testkit::writeActiveChain(*store, blocks);
    }
    Side& side = sides_[index];
    const test::StderrCapture quiet;
    // Users go before what they use: the shim refers to the network node, and that one to the
    // chain state.
    side.shim.reset();
    side.net.reset();
    side.chain = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED);
    side.net = std::make_unique<OrvaneNode>(port, *side.chain, OrvaneNode::FULL_NODE);
    side.shim = std::make_unique<ConnectionShim>(*side.net);
    return side.shim->listen(address(index), port);
}

NodePair::~NodePair() {
    const test::StderrCapture quiet;
    for (Side& side : sides_) {
        // Both shims stop before either side is torn down, because a connection between the nodes
        // is served at both ends. A shim is null when its side was never opened.
        if (side.shim) side.shim->stop();
    }
    for (Side& side : sides_) {
        side.shim.reset();
        side.net.reset();
        side.chain.reset();
    }
}

bool NodePair::dial(int from, int to) { return sides_[from].shim->dial(address(to), port_, address(from)); }

bool NodePair::eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    // The condition is tested before the deadline, so it runs at least once even when `within` is
    // zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace orvane::test
