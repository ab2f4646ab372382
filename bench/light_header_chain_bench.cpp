// The light client's whole header-chain proof of a block at height 2,000:
// a node holding only the genesis block fetches 2,000 headers from a peer on
// loopback in four requests of at most 512, checks each against the
// consensus rules and re-checks its proof of work, and sums the work. The
// peer is a thread that answers the handshake and each request with
// prepared bytes, so the node's side is what is measured.
//
// No block but the genesis block can be mined for the real verifier, so the
// headers are mined under the test kit's proof-of-work seam and the re-check
// runs the seam's verifier; light_headers_bench measures the re-check with
// the real one.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/LoopbackListener.h"
#include "bench/support/QuietOutput.h"
#include "chain/startup/Genesis.h"
#include "chain/Node.h"
#include "net/io/FrameReader.h"
#include "net/wire/HandshakeText.h"
#include "net/io/InboundBudget.h"
#include "net/wire/LightClientWire.h"
#include "net/connections/OneShotRequest.h"
#include "net/OrvaneNode.h"
#include "pow/sha3_digest.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/PowSeam.h"

namespace {

using orvane::bench::QuietOutput;
using orvane::net::buildHandshakeText;

constexpr int kHeaders = 2000;

// Genesis and kHeaders bare blocks 300 s apart at the base bits, mined under the seam.
std::vector<Block> headerChain() {
    std::vector<Block> chain{Genesis::buildAlphaBlock()};
    for (int h = 1; h <= kHeaders; ++h) {
        const Block& parent = chain.back();
        Block block(h, parent.timestamp + 300, "bench " + std::to_string(h), parent.hash);
        block.merkleRoot = block.calculateMerkleRoot();
        block.stateRoot = std::string(64, '5');
        const std::vector<uint8_t> header = block.buildPowHeader();
        const std::string target = Block::bitsToTarget(block.bits);
        for (block.nonce = 0;; ++block.nonce) {
            block.hash = PoWOrV::hashToHex(orvane::testkit::seamHash(header, block.nonce));
            if (block.hash <= target) break;
        }
        chain.push_back(std::move(block));
    }
    return chain;
}

orvane::net::HeaderEntry entryOf(const Block& block) {
    orvane::net::HeaderEntry entry{block.buildPowHeader(), block.nonce, {}};
    const std::vector<uint8_t> hash = orvane::test::unhex(block.hash);
    std::copy(hash.begin(), hash.end(), entry.hash.begin());
    return entry;
}

// A loopback peer answering HELLO and GET_HEADERS with prepared payloads.
class HeaderServer {
public:
    explicit HeaderServer(const std::vector<Block>& chain) {
        for (int start = 1; start <= kHeaders; start += 512) {
            std::vector<orvane::net::HeaderEntry> entries;
            for (int h = start; h < start + 512 && h <= kHeaders; ++h) entries.push_back(entryOf(chain[h]));
            answers_[start] = orvane::net::encodeHeaders(entries);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~HeaderServer() {
        stop_ = true;
        thread_.join();
    }
    HeaderServer(const HeaderServer&) = delete;
    HeaderServer& operator=(const HeaderServer&) = delete;

    [[nodiscard]] int port() const noexcept { return listener_.port(); }

private:
    void serve() {
        const std::string ack = buildHandshakeText("", kHeaders, Block::calculateConsensusHash());
        while (!stop_) {
            pollfd entry{listener_.fd(), POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            const int fd = ::accept(listener_.fd(), nullptr, nullptr);
            if (fd < 0) continue;
            MessageType type{};
            std::string payload;
            orvane::net::InboundPayloadReservation reservation;
            if (orvane::net::receiveFullMessage(fd, type, payload, reservation, false, true) == 1 &&
                orvane::net::writeRequestFrame(fd, MessageType::HELLO_ACK, ack) &&
                orvane::net::receiveFullMessage(fd, type, payload, reservation, true, true) == 1) {
                const auto request = orvane::net::parseHeadersRequest(payload);
                if (request && answers_.count(request->start) != 0) {
                    (void)orvane::net::writeRequestFrame(fd, MessageType::HEADERS, answers_.at(request->start));
                }
                char byte = 0;
                while (::read(fd, &byte, 1) > 0) {
                }
            }
            ::close(fd);
        }
    }

    std::map<int32_t, std::string> answers_;
    orvane::bench::LoopbackListener listener_{8};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct LightClient {
    LightClient() : chain(headerChain()), server(chain) {
        const orvane::test::StderrCapture quiet;
        node = std::make_unique<Node>((home.path() / "orvane").string(), Node::CHAINGUARD_DISABLED);
        if (!node->addBlock(chain[0])) throw std::runtime_error("genesis refused");
        net = std::make_unique<OrvaneNode>(server.port(), *node, OrvaneNode::FULL_NODE);
    }
    ~LightClient() {
        const orvane::test::StderrCapture quiet;
        net.reset();
        node.reset();
    }

    orvane::test::TemporaryHome home;
    std::vector<Block> chain;
    HeaderServer server;
    std::unique_ptr<Node> node;
    std::unique_ptr<OrvaneNode> net;
};

void BM_VerifyHeaderChain2000(benchmark::State& state) {
    static LightClient client;
    const QuietOutput quiet;
    const std::string peer = "127.0.0.1:" + std::to_string(client.server.port());
    for (auto _ : state) {
        std::string work;
        if (!client.net->verifyHeaderChainForLightWallet(peer, kHeaders, client.chain[kHeaders], &work)) {
            throw std::runtime_error("verification failed");
        }
    }
    state.counters["headers/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kHeaders), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyHeaderChain2000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
