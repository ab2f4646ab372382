// The serving side of the chain-data and light-client messages, whole
// handlers on a stored chain of 2,000 coinbase-only blocks: a 256-block
// batch read, encoded, compressed and written; a 2,000-header answer; a
// transaction status answer; and a mempool address state built from the
// chain state's view and encoded.
// Answers go over a local socket pair that a thread drains; the handlers'
// log lines go to /dev/null.
//
// The chain is mined under the test kit's proof-of-work seam (no block but
// the genesis block can be mined for the real verifier); serving reads
// stored blocks and never verifies their work, so the seam does not change
// what is measured.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench/support/DrainedSocketPair.h"
#include "bench/support/QuietOutput.h"
#include "chain/Node.h"
#include "net/wire/ChainDataWire.h"
#include "net/wire/LightClientWire.h"
#include "net/serving/MempoolStateAnswer.h"
#include "net/OrvaneNode.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"

namespace {

using orvane::bench::DrainedSocketPair;
using orvane::bench::QuietOutput;

constexpr int kChainBlocks = 2000;
const std::string kPeerKey = "192.0.2.7:9999";

// A serving node on the stored chain, answering on one end of a socket pair
// whose other end a thread reads and drops.
class ServingNode {
public:
    ServingNode() {
        orvane::testkit::ChainBuilder builder;
        builder.addBlocks(kChainBlocks);
        blocks = builder.blocks();
        const orvane::test::StderrCapture quiet;
        chain = std::make_unique<Node>((home.path() / "orvane").string(), Node::CHAINGUARD_DISABLED);
        for (const Block& block : blocks) {
            if (!chain->addBlock(block)) throw std::runtime_error("bench chain refused");
        }
        net = std::make_unique<OrvaneNode>(9999, *chain, OrvaneNode::FULL_NODE);
        sockets.startDraining();
    }
    ~ServingNode() {
        const orvane::test::StderrCapture quiet;
        net.reset();
        chain.reset();
    }
    ServingNode(const ServingNode&) = delete;
    ServingNode& operator=(const ServingNode&) = delete;

    [[nodiscard]] int fd() const { return sockets.near(); }

    orvane::test::TemporaryHome home;
    std::vector<Block> blocks;
    std::unique_ptr<Node> chain;
    std::unique_ptr<OrvaneNode> net;
    DrainedSocketPair sockets;
};

ServingNode& servingNode() {
    static ServingNode node;
    return node;
}

void BM_ServeBlockBatch256(benchmark::State& state) {
    ServingNode& serving = servingNode();
    const QuietOutput quiet;
    int32_t start = 1;
    for (auto _ : state) {
        serving.net->handleGetBlocksFromIndex(serving.fd(), kPeerKey, orvane::net::encodeBlockRangeRequest(start, 256));
        start = start + 256 > kChainBlocks ? 1 : start + 256;
    }
    state.SetItemsProcessed(state.iterations() * 256);
    state.SetLabel("items = blocks; iterations = batches built, compressed and sent");
}
BENCHMARK(BM_ServeBlockBatch256)->Unit(benchmark::kMillisecond);

void BM_ServeHeaders2000(benchmark::State& state) {
    ServingNode& serving = servingNode();
    const QuietOutput quiet;
    const std::string request = orvane::net::encodeHeadersRequest(0, 2000);
    for (auto _ : state) serving.net->handleGetHeaders(serving.fd(), kPeerKey, request);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = 2000-header answers");
}
BENCHMARK(BM_ServeHeaders2000)->Unit(benchmark::kMillisecond);

void BM_ServeTxStatus(benchmark::State& state) {
    ServingNode& serving = servingNode();
    const QuietOutput quiet;
    size_t height = 0;
    for (auto _ : state) {
        height = height % kChainBlocks + 1;
        serving.net->handleGetTxStatus(serving.fd(), kPeerKey, serving.blocks[height].transactions.front().id);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = TX_STATUS answers for stored transactions");
}
BENCHMARK(BM_ServeTxStatus)->Unit(benchmark::kMicrosecond);

// The OMAS answer of a busy address in its largest form, from the chain
// state's view to the payload: 500 reserved inputs and 900 classified
// pending outputs, just under the 64 KiB cap.
void BM_BuildMempoolStateAnswer(benchmark::State& state) {
    Node::MempoolAddressState view;
    view.height = 1999;
    view.tipHash = std::string(64, 'b');
    view.pendingOutgoing = 5000000000;
    view.pendingIncoming = 7000000000;
    for (int32_t i = 0; i < 500; ++i) view.spentOutpoints.push_back({std::string(64, 'c'), i});
    for (uint32_t i = 0; i < 900; ++i) view.unconfirmedOutputs.push_back({std::string(64, 'd'), i, 1000 + i, i % 2 == 0});
    constexpr auto form = orvane::net::MempoolStateForm::Classified;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvane::net::encodeMempoolState(form, buildMempoolStateAnswer(view, form)));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = OMAS answers built and encoded");
}
BENCHMARK(BM_BuildMempoolStateAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
