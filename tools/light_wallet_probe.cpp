// A light wallet for end-to-end tests: a query-only node on an empty data
// directory that dials the given peers, waits for their handshakes, and runs
// one light-wallet refresh at a height, as a wallet that does not hold the
// chain would. It proves that a network of real daemons serves anchors,
// header chains and snapshots that a light wallet accepts.
//
//   light_wallet_probe HEIGHT PEER_IP...
//
// The data directory is the one OrvaneNode would use (HOME); the peers are
// dialled on port 9999. On success it prints one line
//   "Light wallet at block #<height> <block hash> <UTXO root>"
// (the hash and root only when the installed state holds coins) and exits 0;
// a refresh that fails exits 1, bad arguments 2.
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chain/Node.h"
#include "net/OrvaneNode.h"

namespace {

constexpr int kPeerPort = 9999;
constexpr auto kHandshakeWait = std::chrono::seconds(30);

// Waits until `wanted` peers have completed their handshakes, or the time is up.
bool awaitPeers(const OrvaneNode& net, size_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeWait;
    while (net.getConnectedPeers().size() < wanted) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

int parseHeight(const std::string& text) {
    size_t used = 0;
    const int height = std::stoi(text, &used);
    if (used != text.size() || height < 0) throw std::invalid_argument("bad height");
    return height;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::cerr << "usage: light_wallet_probe HEIGHT PEER_IP...\n";
        return 2;
    }
    int height = 0;
    try {
        height = parseHeight(argv[1]);
    } catch (const std::exception&) {
        std::cerr << "light_wallet_probe: the height must be a number of at least 0\n";
        return 2;
    }
    const std::vector<std::string> peers(argv + 2, argv + argc);
    try {
        Node chain(Node::CHAINGUARD_DISABLED);
        OrvaneNode net(kPeerPort, chain, OrvaneNode::QUERY_ONLY);
        for (const std::string& peer : peers) net.connectToPeer(peer, kPeerPort);
        if (!awaitPeers(net, peers.size())) {
            std::cerr << "light_wallet_probe: not every peer completed the handshake\n";
        }
        const bool ready = net.refreshLightWalletState(height);
        net.stop();
        if (!ready) {
            std::cerr << "light_wallet_probe: the refresh at height " << height << " failed\n";
            return 1;
        }
        // A state without coins (the genesis block pays none) has no snapshot
        // description to show.
        Node::UtxoSnapshotInfo info;
        std::cout << "Light wallet at block #" << height;
        if (chain.getLightWalletSnapshotInfo(info)) std::cout << " " << info.blockHash << " " << info.utxoRoot;
        std::cout << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "light_wallet_probe: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
