// One-shot requests over loopback against a node that serves a stored chain
// of 10,000 blocks through its connection loop (the tests' connection shim):
// the common-ancestor search of a node whose branch leaves that chain 2,000
// blocks below the tip (at height 8,000) or 9 below it (at 9,990), and
// single blocks by height, as round trips per second, each on a fresh
// verified socket (connect, handshake, request, answer) and all on one
// socket (the probes of a search). The rate limit of the loopback IP is lifted so that every
// request is answered; the nodes' log lines are silenced.
//
// The chains are mined under the test kit's proof-of-work seam (no block but
// the genesis block can be mined for the real verifier); probes compare
// stored hashes and never verify work, so the seam does not change what is
// measured. Setting the nodes up takes most of a minute: the kit computes
// the UTXO root of the whole set for every block it mines.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/QuietOutput.h"
#include "chain/ChainStore.h"
#include "chain/Node.h"
#include "net/sync/AncestorSearch.h"
#include "net/OrvaneNode.h"
#include "support/connection_shim.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"
#include "testkit/StoredChain.h"

namespace {

constexpr int32_t kTip = 9999;  // 10,000 blocks
constexpr int32_t kDeepFork = 8000;
constexpr int32_t kShallowFork = 9990;

// A chain state in a temporary home holding `blocks`, written to its store
// before the node opens it (accepting 10,000 blocks one by one would take
// minutes).
struct StoredChain {
    explicit StoredChain(const std::vector<Block>& blocks) {
        const std::string path = (home.path() / "orvane").string();
        std::filesystem::create_directories(path);
        {
            std::string error;
            const std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
            if (!store) throw std::runtime_error("cannot open the bench store: " + error);
            orvane::testkit::writeActiveChain(*store, blocks);
        }
        chain = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED);
        if (static_cast<size_t>(chain->getChainSize()) != blocks.size()) throw std::runtime_error("the bench chain did not load");
    }
    orvane::test::TemporaryHome home;
    std::unique_ptr<Node> chain;
};

// The serving node on 127.0.0.1 and two requesting nodes, one a branch per
// fork height, each dialling the serving node's port.
class LoopbackNodes {
public:
    LoopbackNodes() {
        std::signal(SIGPIPE, SIG_IGN);
        const orvane::bench::QuietOutput quiet;
        orvane::testkit::ChainBuilder builder;
        builder.addBlocks(kTip);
        served_ = std::make_unique<StoredChain>(builder.blocks());
        servingNet_ = std::make_unique<OrvaneNode>(9999, *served_->chain, OrvaneNode::FULL_NODE);
        {
            std::lock_guard lock(servingNet_->rateMutex);
            servingNet_->rateLimits.hosts.bucketFor("127.0.0.1") = TokenBucket{100.0, 1e12, std::nullopt};
            servingNet_->rateLimits.groups.bucketFor("127.0.0.0/16") = TokenBucket{400.0, 1e12, std::nullopt, 400.0};
        }
        shim_ = std::make_unique<orvane::test::ConnectionShim>(*servingNet_);
        if (!shim_->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen on 127.0.0.1");
        deep_ = makeBranch(builder, kDeepFork);
        shallow_ = makeBranch(builder, kShallowFork);
        deepNet_ = std::make_unique<OrvaneNode>(shim_->listeningPort(), *deep_->chain, OrvaneNode::QUERY_ONLY);
        shallowNet_ = std::make_unique<OrvaneNode>(shim_->listeningPort(), *shallow_->chain, OrvaneNode::QUERY_ONLY);
    }
    ~LoopbackNodes() {
        const orvane::bench::QuietOutput quiet;
        deepNet_.reset();
        shallowNet_.reset();
        shim_.reset();  // the connections end before the node they are served by
        servingNet_.reset();
        served_.reset();
        deep_.reset();
        shallow_.reset();
    }
    LoopbackNodes(const LoopbackNodes&) = delete;
    LoopbackNodes& operator=(const LoopbackNodes&) = delete;

    // The requesting node whose branch leaves the served chain at `fork`.
    [[nodiscard]] OrvaneNode& branchNode(int32_t fork) { return fork == kDeepFork ? *deepNet_ : *shallowNet_; }

private:
    static std::unique_ptr<StoredChain> makeBranch(const orvane::testkit::ChainBuilder& served, int32_t fork) {
        orvane::testkit::ChainBuilder::Options options;
        options.tag = "bench branch";
        orvane::testkit::ChainBuilder branch = served.branchAt(fork, options);
        branch.addBlocks(kTip - fork);
        return std::make_unique<StoredChain>(branch.blocks());
    }

    std::unique_ptr<StoredChain> served_;
    std::unique_ptr<OrvaneNode> servingNet_;
    std::unique_ptr<orvane::test::ConnectionShim> shim_;
    std::unique_ptr<StoredChain> deep_;
    std::unique_ptr<StoredChain> shallow_;
    std::unique_ptr<OrvaneNode> deepNet_;
    std::unique_ptr<OrvaneNode> shallowNet_;
};

LoopbackNodes& loopbackNodes() {
    static LoopbackNodes nodes;
    return nodes;
}

// Any port: one-shot sockets dial the node's own port, the serving node's.
const std::string kServingKey = "127.0.0.1:9999";

// The probes one search makes, counted on the same order without a socket.
int probesOfSearch(int32_t fork) {
    int probes = 0;
    (void)orvane::net::searchCommonAncestor(
        kTip,
        [&](int32_t height) {
            ++probes;
            return height <= fork ? orvane::net::ProbeAnswer::Same : orvane::net::ProbeAnswer::Different;
        },
        NetTime::max());
    return probes;
}

void BM_AncestorSearch(benchmark::State& state) {
    const auto fork = static_cast<int32_t>(state.range(0));
    OrvaneNode& net = loopbackNodes().branchNode(fork);
    const orvane::bench::QuietOutput quiet;
    for (auto _ : state) {
        if (net.findCommonAncestorWithPeer(kServingKey, kTip, kTip) != fork) {
            state.SkipWithError("the search did not find the fork");
            break;
        }
    }
    const int probes = probesOfSearch(fork);
    state.counters["probes"] = probes;
    state.SetItemsProcessed(state.iterations() * probes);
    state.SetLabel("items = probes; iterations = searches on one socket each");
}
BENCHMARK(BM_AncestorSearch)->Arg(kDeepFork)->Arg(kShallowFork)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RequestBlockByIndex(benchmark::State& state) {
    OrvaneNode& net = loopbackNodes().branchNode(kDeepFork);
    const orvane::bench::QuietOutput quiet;
    int32_t height = 0;
    for (auto _ : state) {
        height = (height + 997) % (kTip + 1);
        if (net.requestBlockByIndex(kServingKey, height).empty()) {
            state.SkipWithError("a block request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = round trips, each on a new verified socket");
}
BENCHMARK(BM_RequestBlockByIndex)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RequestBlockOnOpenSocket(benchmark::State& state) {
    OrvaneNode& net = loopbackNodes().branchNode(kDeepFork);
    const orvane::bench::QuietOutput quiet;
    const int socket = net.connectVerifiedRequestSocket(kServingKey, 10);
    if (socket < 0) {
        state.SkipWithError("no verified socket");
        return;
    }
    int32_t height = 0;
    for (auto _ : state) {
        height = (height + 997) % (kTip + 1);
        if (net.requestBlockByIndexOnSocket(socket, kServingKey, height).empty()) {
            state.SkipWithError("a block request failed");
            break;
        }
    }
    ::close(socket);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = round trips on one verified socket");
}
BENCHMARK(BM_RequestBlockOnOpenSocket)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
