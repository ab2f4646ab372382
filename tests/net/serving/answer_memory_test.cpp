// How much heap the answers a node has built for its peers hold while slow
// readers take them: block batches, single blocks and snapshots for peers
// that read above the minimum write rate but far too slowly to take an
// answer soon, each request served on a thread whose heap this
// program counts (it replaces the global operator new). Every check is a
// count of bytes, not a time; the honest peer's wait is only reported.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chain/utxo/UtxoRoot.h"
#include "net/AnswerBudget.h"
#include "net/wire/ChainDataWire.h"
#include "support/StderrCapture.h"
#include "support/counting_heap.h"
#include "support/serving_fixture.h"
#include "support/trickling_peer.h"
#include "support/virtual_net_clock.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::heap::countedBytes;
using orvane::test::heap::countThisThread;
using orvane::test::TricklingPeer;
using Clock = std::chrono::steady_clock;
namespace wire = orvane::net;

constexpr int64_t kMiB = 1048576;
constexpr auto kAnswerLimit = static_cast<int64_t>(wire::kAnswerBudgetLimit);
constexpr auto kAnswerSharePerIp = static_cast<int64_t>(wire::kAnswerSharePerIp);
constexpr auto kAnswerSharePerGroup = static_cast<int64_t>(wire::kAnswerSharePerGroup);

// Genesis and two blocks carrying 15 MiB of random text that LZ4 cannot
// pack: a batch of both is an answer of about 30 MiB.
const orvane::testkit::ChainBuilder& heavyChain() {
    static const orvane::testkit::ChainBuilder chain = [] {
        orvane::testkit::ChainBuilder built;
        std::mt19937 rng(43);
        for (int i = 0; i < 2; ++i) {
            Block block = built.makeNextBlock();
            block.data.resize(15 * kMiB);
            for (char& c : block.data) c = static_cast<char>('!' + rng() % 90);
            orvane::testkit::mineBlock(block);
            built.append(block);
        }
        return built;
    }();
    return chain;
}

std::string randomAddress(std::mt19937& rng) {
    std::string address(40, '0');
    for (char& c : address) c = "0123456789abcdef"[rng() % 16];
    return address;
}

// Genesis and twelve blocks whose coinbases each pay 1000 random addresses:
// a snapshot of 12000 entries, an answer of several hundred KiB.
const orvane::testkit::ChainBuilder& wideChain() {
    static const orvane::testkit::ChainBuilder chain = [] {
        orvane::testkit::ChainBuilder built;
        std::mt19937 rng(44);
        for (int i = 0; i < 12; ++i) {
            Block block = built.makeNextBlock();
            Transaction& coinbase = block.transactions.front();
            const int64_t reward = coinbase.outputs.front().amount;
            coinbase.outputs.clear();
            for (int out = 0; out < 1000; ++out) {
                coinbase.outputs.emplace_back(reward / 1000, randomAddress(rng));
            }
            coinbase.id = coinbase.calculateId();
            block.finalizeMerkleRoot();
            UTXOSet after = built.utxoSet();
            orvane::testkit::applyCoinbase(block, after);
            block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
            orvane::testkit::mineBlock(block);
            built.append(block);
        }
        return built;
    }();
    return chain;
}

// A request served on a thread of its own, whose heap is counted, for a
// peer that reads its answer `share` bytes per `pause` (1 KiB every 100 ms,
// through small socket buffers, unless said). Below the minimum write rate,
// such a reader loses its answer within seconds; a test that counts answers
// waiting for their readers stops the network clock (while pauses still
// pace the writes), so that no answer ends while it counts, however slow
// the machine: an answer that ended would give its room to the next request.
class SlowRequest {
public:
    explicit SlowRequest(std::function<void(int fd)> serve, std::chrono::milliseconds pause = 100ms,
                         size_t share = 1024)
        : peer_(pause, share, share <= 1024) {
        thread_ = std::thread([this, serve = std::move(serve)] {
            countThisThread = true;
            serve(peer_.nearFd());
            countThisThread = false;
            ended_ = true;
        });
    }
    ~SlowRequest() { leave(); }

    // Waits until the answer's write has begun (true) or the request ended without one (false).
    [[nodiscard]] bool answered() {
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            if (peer_.anythingArrived()) return true;
            if (ended_) return peer_.anythingArrived();
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "the request neither ended nor began its answer";
        return false;
    }
    // Ends the write and waits for the request to return.
    void leave() {
        peer_.leave();
        if (thread_.joinable()) thread_.join();
    }

private:
    TricklingPeer peer_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Requests for single blocks all run at once, so that a test waits for the
// slowest to be answered, not for their sum. Which ones the budget refuses
// then depends on their order; how many does not.
int answeredCount(const std::vector<std::unique_ptr<SlowRequest>>& requests) {
    int answered = 0;
    for (const auto& request : requests) answered += request->answered() ? 1 : 0;
    return answered;
}

int64_t liveCountedHeap() { return countedBytes.load(); }

void report(const char* what, int64_t bytes) {
    std::cout << "[ answer memory ] " << what << ": " << bytes / kMiB << " MiB (" << bytes << " bytes)\n";
}

void reportWait(const std::string& what, Clock::duration waited) {
    std::cout << "[ honest wait ] " << what << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
}

class AnswerMemoryTest : public orvane::test::ServingTest {};

// Peers of `ips` addresses, `connectionsPerIp` each, ask for the same 30 MiB
// batch and read it slowly; an honest peer of another group asks last.
TEST_F(AnswerMemoryTest, BatchesWaitingForSlowReadersHoldAtMostTheBudgetAndEachHostAndGroupItsShare) {
    struct Case {
        const char* name;
        int ips;
        int connectionsPerIp;
        bool oneGroup;  // all addresses in one /16, else each in its own
    };
    const Case cases[] = {
        {"nine addresses of nine /16s", 9, 1, false},
        {"three addresses of one /16, three connections each", 3, 3, true},
    };
    openOn(heavyChain().blocks());
    const std::string request = wire::encodeBlockRangeRequest(1, 2);
    wire::BlockContainerBuilder container;
    for (int height : {1, 2}) ASSERT_TRUE(container.append(blocks()[static_cast<size_t>(height)].toRawData()));
    const int64_t answerBytes = static_cast<int64_t>(wire::wrapContainer(container.finish())->size());
    ASSERT_GT(answerBytes, 29 * kMiB);

    orvane::test::VirtualNetClock clock;
    clock.standStillOnPause();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const orvane::test::StderrCapture quiet;
        const int64_t before = liveCountedHeap();
        std::vector<std::unique_ptr<SlowRequest>> slow;
        int waiting = 0;
        // One after another: batches built at once would meet the bound on
        // batches being built, not the answer budget.
        for (int ip = 1; ip <= c.ips; ++ip) {
            for (int connection = 0; connection < c.connectionsPerIp; ++connection) {
                const std::string host =
                    c.oneGroup ? "198.51.100." + std::to_string(ip) : "10." + std::to_string(ip) + ".0.1";
                const std::string key = host + ":" + std::to_string(20000 + connection);
                slow.push_back(std::make_unique<SlowRequest>(
                    [&, key](int fd) { net->handleGetBlocksFromIndex(fd, key, request); }));
                if (slow.back()->answered()) ++waiting;
            }
        }
        const int64_t held = liveCountedHeap() - before;
        report(c.name, held);
        const int64_t bound = std::min<int64_t>(c.oneGroup ? kAnswerSharePerGroup : kAnswerLimit,
                                                c.ips * kAnswerSharePerIp);
        EXPECT_LE(waiting * answerBytes, bound) << waiting << " answers wait for their writes";
        EXPECT_LE(held, waiting * answerBytes + 8 * kMiB) << "an answer holds more than its bytes";
        const int perIp = static_cast<int>(std::min<int64_t>(c.connectionsPerIp, kAnswerSharePerIp / answerBytes));
        EXPECT_EQ(waiting, static_cast<int>(std::min<int64_t>(c.ips * perIp, bound / answerBytes)));

        EXPECT_EQ(net->answerBudget.reserved(), static_cast<uint64_t>(waiting * answerBytes));

        if (bound + answerBytes <= kAnswerLimit) {
            const auto started = Clock::now();
            std::thread honest([&] { net->handleGetBlocksFromIndex(fd(), "203.0.113.9:9999", request); });
            const auto reply = peer.readFrame(60s);
            reportWait(std::string("batch beside ") + c.name, Clock::now() - started);
            honest.join();
            EXPECT_TRUE(reply && reply->type == toByte(MessageType::BLOCKS_DATA_LZ4)) << "the honest peer was refused";
        }
        slow.clear();
        EXPECT_EQ(net->answerBudget.reserved(), 0u) << "a write ended without giving its room back";
        EXPECT_LE(liveCountedHeap() - before, 8 * kMiB) << "an answer outlived its write";
    }
}

// A reader six times below the minimum write rate (10 KiB/s) loses its
// 30 MiB batch answer, and the room it held, within seconds rather than
// after the minutes its size would allow at the minimum rate.
TEST_F(AnswerMemoryTest, AReaderBelowTheMinimumRateGivesItsAnswerBackWithinSeconds) {
    openOn(heavyChain().blocks());
    const std::string request = wire::encodeBlockRangeRequest(1, 2);
    const orvane::test::StderrCapture quiet;
    SlowRequest slow([&](int fd) { net->handleGetBlocksFromIndex(fd, "198.51.100.1:20000", request); }, 100ms, 1024);
    ASSERT_TRUE(slow.answered());
    ASSERT_GT(net->answerBudget.reserved(), 29u * kMiB);
    const auto started = Clock::now();
    while (net->answerBudget.reserved() != 0 && Clock::now() - started < 60s) std::this_thread::sleep_for(50ms);
    reportWait("a 10 KiB/s reader holding its batch answer", Clock::now() - started);
    EXPECT_EQ(net->answerBudget.reserved(), 0u) << "a reader below the minimum rate kept its answer for a minute";
}

// Single blocks are answers like batches: peers of six addresses in six
// network groups, three connections each, ask for one 15 MiB block by hash or by height and read
// it slowly. What waits stays within the answer budget and each IP's share,
// and an answer holds its compressed bytes only, not the raw block besides.
TEST_F(AnswerMemoryTest, SingleBlockAnswersWaitingForSlowReadersHoldAtMostTheBudget) {
    openOn(heavyChain().blocks());
    const Block& block = blocks()[1];
    const std::string raw = block.toRawData();
    struct Case {
        const char* name;
        std::string request;
        std::function<void(OrvaneNode&, int, const std::string&, const std::string&)> serve;
        int64_t answerBytes;
    };
    wire::BlockContainerBuilder one;
    ASSERT_TRUE(one.append(raw));
    const Case cases[] = {
        {"GET_DATA", wire::encodeInventory(block.hash),
         [](OrvaneNode& n, int fd, const std::string& key, const std::string& r) { n.handleGetData(fd, key, r); },
         static_cast<int64_t>(wire::encodeBlockData(raw)->size())},
        {"GET_BLOCK_BY_INDEX", wire::encodeBlockIndexRequest(1),
         [](OrvaneNode& n, int fd, const std::string& key, const std::string& r) {
             n.handleGetBlockByIndex(fd, key, r);
         },
         static_cast<int64_t>(wire::wrapContainer(one.finish())->size())},
    };
    constexpr int kIps = 6;
    constexpr int kConnectionsPerIp = 3;
    orvane::test::VirtualNetClock clock;
    clock.standStillOnPause();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.answerBytes, 14 * kMiB);
        const orvane::test::StderrCapture quiet;
        const int64_t before = liveCountedHeap();
        std::vector<std::unique_ptr<SlowRequest>> slow;
        for (int ip = 1; ip <= kIps; ++ip) {
            for (int connection = 0; connection < kConnectionsPerIp; ++connection) {
                // Each address in a network group of its own, so that the node-wide
                // bound, not a group's share, is what the answers meet.
                const std::string key = "10." + std::to_string(ip) + ".0.1:" + std::to_string(20000 + connection);
                slow.push_back(std::make_unique<SlowRequest>([&, key](int fd) { c.serve(*net, fd, key, c.request); }));
            }
        }
        const int waiting = answeredCount(slow);
        const int64_t held = liveCountedHeap() - before;
        report(c.name, held);
        const int perIp = static_cast<int>(std::min<int64_t>(kConnectionsPerIp, kAnswerSharePerIp / c.answerBytes));
        EXPECT_EQ(waiting, static_cast<int>(std::min<int64_t>(kIps * perIp, kAnswerLimit / c.answerBytes)));
        EXPECT_EQ(net->answerBudget.reserved(), static_cast<uint64_t>(waiting * c.answerBytes));
        EXPECT_LE(held, waiting * c.answerBytes + 8 * kMiB) << "an answer holds more than its bytes";
        slow.clear();
        EXPECT_EQ(net->answerBudget.reserved(), 0u) << "a write ended without giving its room back";
        EXPECT_LE(liveCountedHeap() - before, 8 * kMiB) << "an answer outlived its write";
    }
}

// Slow light clients that ask for the snapshot at one tip share one answer:
// the first request builds it, every later one adds no copy.
TEST_F(AnswerMemoryTest, SnapshotRequestsAtOneTipShareOneAnswer) {
    openOn(wideChain().blocks());
    const std::string snapshot = node->exportUtxoSnapshot();
    const int64_t answerBytes = static_cast<int64_t>(4 + wire::compressLz4(snapshot)->size());
    ASSERT_GT(answerBytes, 100 * 1024);

    const orvane::test::StderrCapture quiet;
    const int64_t before = liveCountedHeap();
    std::vector<std::unique_ptr<SlowRequest>> slow;
    int64_t afterFirst = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string key = "198.51.100." + std::to_string(i + 1) + ":9999";
        // Readers of 1 KiB per 100 ms through small buffers: a write of a few
        // hundred KiB keeps waiting for them for the seconds this check takes.
        slow.push_back(
            std::make_unique<SlowRequest>([&, key](int fd) { net->handleGetUtxoSnapshot(fd, key); }, 100ms, 1024));
        EXPECT_TRUE(slow.back()->answered()) << "request " << i << " was refused";
        if (i == 0) afterFirst = liveCountedHeap() - before;
    }
    const int64_t held = liveCountedHeap() - before;
    report("six slow snapshot requests", held);
    report("the first of them", afterFirst);
    EXPECT_LT(held - afterFirst, answerBytes / 2) << "later requests hold answers of their own";
    EXPECT_EQ(net->snapshotAnswers.reserved(), static_cast<uint64_t>(answerBytes));

    const auto started = Clock::now();
    std::thread honest([&] { net->handleGetUtxoSnapshot(fd(), "203.0.113.9:9999"); });
    const auto reply = peer.readFrame(60s);
    reportWait("snapshot beside six slow readers", Clock::now() - started);
    honest.join();
    ASSERT_TRUE(reply && reply->type == toByte(MessageType::UTXO_SNAPSHOT_LZ4));
    EXPECT_EQ(static_cast<int64_t>(reply->payload.size()), answerBytes);
    slow.clear();
    EXPECT_EQ(net->snapshotAnswers.reserved(), 0u) << "the shared answer outlived its last write";
}

}  // namespace
