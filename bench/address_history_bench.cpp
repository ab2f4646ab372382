// Extended address-history pages served from a stored chain of 10,000
// coinbase-only blocks whose coinbases all pay the address asked about, so
// every block is a match: the first page (offset 0) stops after the top
// 1,001 blocks, the tenth (offset 9000) classifies every block down to
// height 1. Each iteration is one whole request: the scan, the encoding and
// the write of the answer to a local socket pair that a thread drains; the
// pool is empty.
//
// The chain is mined under the test kit's proof-of-work seam and written
// straight into the store before the chain state opens it; serving reads
// stored blocks and never verifies their work, so the seam does not change
// what is measured.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/support/DrainedSocketPair.h"
#include "bench/support/QuietOutput.h"
#include "chain/ChainStore.h"
#include "chain/Node.h"
#include "net/wire/MessageType.h"
#include "net/OrvaneNode.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::bench::DrainedSocketPair;
using orvane::bench::QuietOutput;

constexpr int kChainBlocks = 10000;
const std::string kPeerKey = "192.0.2.7:9999";

// The 45-byte request for the builder's miner address at `offset`.
std::string pageRequest(uint32_t offset) {
    std::string payload = std::string(orvane::testkit::kTestMinerAddress) + '\x01';
    for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((offset >> shift) & 0xFF);
    return payload;
}

// Exactly `count` bytes from `fd`.
std::string readExactly(int fd, size_t count) {
    std::string bytes(count, '\0');
    for (size_t at = 0; at < count;) {
        const ssize_t got = ::read(fd, bytes.data() + at, count - at);
        if (got <= 0) throw std::runtime_error("bench answer cut short");
        at += static_cast<size_t>(got);
    }
    return bytes;
}

uint32_t bigEndian32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

// A serving node on the stored chain, answering on one end of a socket pair
// whose other end a thread reads and drops.
class HistoryNode {
public:
    HistoryNode() {
        const QuietOutput quiet;
        orvane::testkit::ChainBuilder builder;
        builder.addBlocks(kChainBlocks);
        const std::string path = (home.path() / "orvane").string();
        std::filesystem::create_directories(path);
        {
            std::string error;
            std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
            if (!store) throw std::runtime_error("bench store not opened: " + error);
            orvane::testkit::writeActiveChain(*store, builder.blocks());
        }
        chain = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED);
        if (chain->getChainSize() != kChainBlocks + 1) throw std::runtime_error("bench chain not opened");
        net = std::make_unique<OrvaneNode>(9999, *chain, OrvaneNode::FULL_NODE);
        checkTenthPage();
        sockets.startDraining();
    }
    ~HistoryNode() {
        const orvane::test::StderrCapture quiet;
        net.reset();
        chain.reset();
    }
    HistoryNode(const HistoryNode&) = delete;
    HistoryNode& operator=(const HistoryNode&) = delete;

    [[nodiscard]] int fd() const { return sockets.near(); }

    // The tenth page read back once before any timing: a full page, so the
    // benchmark measures the scan and not a refusal.
    void checkTenthPage() {
        std::thread ask([this] { net->handleGetAddressHistory(sockets.near(), kPeerKey, pageRequest(9000)); });
        const std::string head = readExactly(sockets.far(), 9);  // magic, type, length
        const std::string payload = readExactly(sockets.far(), bigEndian32(head, 5));
        ask.join();
        const bool page = static_cast<uint8_t>(head[4]) == toByte(MessageType::ADDRESS_HISTORY) &&
                          payload.substr(0, 4) == "ORHX" && bigEndian32(payload, 10) == 1000;
        if (!page) {
            throw std::runtime_error("the tenth page is not a page of 1000 records");
        }
    }

    orvane::test::TemporaryHome home;
    std::unique_ptr<Node> chain;
    std::unique_ptr<OrvaneNode> net;
    DrainedSocketPair sockets;
};

HistoryNode& historyNode() {
    static HistoryNode node;
    return node;
}

// state.range(0): the page number, 1 for offset 0.
void BM_ExtendedHistoryPage(benchmark::State& state) {
    HistoryNode& serving = historyNode();
    const QuietOutput quiet;
    const std::string request = pageRequest(static_cast<uint32_t>(state.range(0) - 1) * 1000);
    for (auto _ : state) serving.net->handleGetAddressHistory(serving.fd(), kPeerKey, request);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("items = 1000-record pages over 10,000 stored blocks");
}
BENCHMARK(BM_ExtendedHistoryPage)->ArgName("page")->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
