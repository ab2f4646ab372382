// orvane_net_test_host: one chain state and one network node in a process
// of its own, for tests that run real nodes side by side (one per network
// namespace, each with its own HOME). Connections are accepted and dialled
// through the test shim on port 9999. It is driven by lines on standard
// input and answers on standard output, one line per answer:
//
//   dial <ip>   dial <ip>:9999           -> "dialled <ip>" | "dial failed <ip>"
//   height      the own tip height       -> "height <h>"
//   peers       the registered connections and the verified IPs:
//               "peer <key> verified|unverified <noted height, -1 unknown>"
//               per connection in key order, then "verified-ips <ip> ...",
//               then "end"
//   addressbook the stored address book: "address <ip>" per entry in
//               order, then "end"
//   ancestor <ip> <local tip> <peer height>
//               the common-ancestor search with <ip>:9999 -> "ancestor <h or -1>"
//   fetch <ip> <h>  the block at height h from <ip>:9999 over a one-shot
//               request, as hex         -> "fetched <hex>" | "fetch failed"
//   raw <h>     the own block at height h, as hex -> "raw <hex>" | "raw failed"
//   quit        stop and leave           -> "bye"
//
// Options: --bind <ipv4> (the address to listen on and dial from; default
// 0.0.0.0), --blocks <n> (blocks mined on top of the genesis block at start,
// under the test proof-of-work seam), --branch-at <h> (the blocks above
// height h are those of another branch, which hosts without the option do
// not have). It writes "ready" once it listens.
// Diagnostics go to standard error.
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "chain/Node.h"
#include "common/HomePath.h"
#include "crypto/hex.h"
#include "net/OrvaneNode.h"
#include "net/peers/PeerStore.h"
#include "support/connection_shim.h"
#include "testkit/ChainBuilder.h"

namespace {

constexpr int kNodePort = 9999;

struct Options {
    std::string bind = "0.0.0.0";
    int blocks = 0;
    int branchAt = -1;  // -1: the common chain all the way
};

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--bind") {
            options.bind = argv[i + 1];
        } else if (name == "--blocks") {
            options.blocks = std::stoi(argv[i + 1]);
        } else if (name == "--branch-at") {
            options.branchAt = std::stoi(argv[i + 1]);
        } else {
            return false;
        }
    }
    return argc % 2 == 1;
}

// The genesis block and `blocks` more, each accepted by the chain state;
// above `branchAt` (when not -1) the blocks of another branch.
bool buildChain(Node& chain, int blocks, int branchAt) {
    orvane::testkit::ChainBuilder builder;
    if (branchAt >= 0) {
        builder.addBlocks(branchAt);
        orvane::testkit::ChainBuilder::Options branch;
        branch.tag = "branch";
        builder = builder.branchAt(branchAt, branch);
        builder.addBlocks(blocks - branchAt);
    } else {
        builder.addBlocks(blocks);
    }
    for (const Block& block : builder.blocks()) {
        if (!chain.addBlock(block)) return false;
    }
    return true;
}

std::string hexOf(const std::string& bytes) {
    return orvane::hex::encodeLower({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

void reportPeers(OrvaneNode& net) {
    std::map<std::string, int> sockets;
    {
        std::lock_guard lock(net.connectionsMutex);
        sockets = net.peerSockets;
    }
    std::set<std::string> verifiedPeers;
    std::set<std::string> verifiedIps;
    {
        std::lock_guard lock(net.verifiedMutex);
        verifiedPeers = net.verifiedPeers;
        verifiedIps = net.verifiedIps;
    }
    std::ostringstream out;
    for (const auto& [key, socket] : sockets) {
        out << "peer " << key << (verifiedPeers.contains(key) ? " verified " : " unverified ")
            << net.getPeerHeight(key) << "\n";
    }
    out << "verified-ips";
    for (const std::string& ip : verifiedIps) out << " " << ip;
    out << "\nend\n";
    std::cout << out.str() << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that went away must fail a write, not end the process (as in the daemon).
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::cerr << "usage: orvane_net_test_host [--bind <ipv4>] [--blocks <n>]\n";
        return 2;
    }
    Node chain(getHomePath("orvane"), Node::CHAINGUARD_DISABLED);
    if (!buildChain(chain, options.blocks, options.branchAt)) {
        std::cerr << "the chain state refused a block of the test chain\n";
        return 1;
    }
    OrvaneNode net(kNodePort, chain, OrvaneNode::FULL_NODE);
    auto shim = std::make_unique<orvane::test::ConnectionShim>(net);
    if (!shim->listen(options.bind, kNodePort)) {
        std::cerr << "cannot listen on " << options.bind << ":" << kNodePort << "\n";
        return 1;
    }
    const std::string source = options.bind == "0.0.0.0" ? "" : options.bind;
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "dial") {
            std::string ip;
            words >> ip;
            std::cout << (shim->dial(ip, kNodePort, source) ? "dialled " : "dial failed ") << ip << std::endl;
        } else if (command == "height") {
            std::cout << "height " << chain.getChainSize() - 1 << std::endl;
        } else if (command == "peers") {
            reportPeers(net);
        } else if (command == "addressbook") {
            std::ostringstream out;
            for (const std::string& address : PeerStore::loadPeers()) out << "address " << address << "\n";
            std::cout << out.str() << "end" << std::endl;
        } else if (command == "ancestor") {
            std::string ip;
            int32_t localTip = -1;
            int32_t peerHeight = -1;
            words >> ip >> localTip >> peerHeight;
            const int32_t found = net.findCommonAncestorWithPeer(ip + ":" + std::to_string(kNodePort), localTip, peerHeight);
            std::cout << "ancestor " << found << std::endl;
        } else if (command == "fetch") {
            std::string ip;
            int32_t height = -1;
            words >> ip >> height;
            const std::string raw = net.requestBlockByIndex(ip + ":" + std::to_string(kNodePort), height);
            std::cout << (raw.empty() ? "fetch failed" : "fetched " + hexOf(raw)) << std::endl;
        } else if (command == "raw") {
            int height = -1;
            words >> height;
            try {
                std::cout << "raw " << hexOf(chain.getBlockByIndex(height).toRawData()) << std::endl;
            } catch (const std::exception&) {
                std::cout << "raw failed" << std::endl;
            }
        } else if (command == "quit") {
            break;
        } else if (!command.empty()) {
            std::cout << "unknown command " << command << std::endl;
        }
    }
    // The connections end before the node they are served by.
    shim.reset();
    std::cout << "bye" << std::endl;
    return 0;
}
