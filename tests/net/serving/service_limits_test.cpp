// The node-wide service limits under 16 concurrent clients: while the chain
// state is held busy, exactly the limit of requests is in progress, every
// other one is refused at once, and every place is given back afterwards;
// and the room built answers take while they wait for their writes.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/AnswerBudget.h"
#include "net/ChainDataWire.h"
#include "support/serving_fixture.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::LoopbackPair;
using orvane::test::makeLoopbackPair;
using orvane::test::RawPeer;
using orvane::test::ServingTest;
namespace wire = orvane::net;

// Above every limit tested (4, 3 and 1), so each service has to refuse some clients: 12, 13 and 15
// of them.
constexpr int kClients = 16;

// It only has to decode. It has an output but no inputs are set, and the test counts any answer
// except the busy one as served, so failing validation later does no harm.
std::string decodableTransaction() {
    Transaction tx;
    tx.id = std::string(64, 'a');
    tx.timestamp = 1789400000;
    tx.outputs.emplace_back("00112233445566778899aabbccddeeff00112233", 5);
    std::ostringstream out(std::ios::binary);
    tx.serialize(out);
    return out.str();
}

// One row per limited service. Exactly one of the two hold functions is set in each row; the other
// is null, tests false as an empty std::function, and is skipped.
struct Service {
    const char* name;
    // A pointer to member, so one routine can read a different in-flight counter of the same node
    // for each service.
    std::atomic<uint64_t> OrvaneNode::*counter;
    uint64_t limit;
    // The chain-state lock that keeps a request in progress while the test holds it.
    std::function<std::unique_lock<std::recursive_mutex>(Node&)> holdChain;
    // Separate from holdChain because the mempool lock is a plain std::mutex and the chain lock a
    // recursive one, which gives the two unique_lock types.
    std::function<std::unique_lock<std::mutex>(Node&)> holdMempool;
    std::function<void(OrvaneNode&, int fd)> request;
    // Whether the frame answers a request that was served (not refused as busy).
    std::function<bool(const orvane::test::ReceivedFrame&)> served;
};

class ServiceLimitTest : public ServingTest {
protected:
    // Holds the service's lock, starts all the clients, and waits until the refused ones have
    // returned. It then checks the counter while the served ones are stuck, releases the lock, and
    // counts the served answers. The counter must be zero again before the next service runs.
    void runWithSixteenClients(const Service& service) {
        SCOPED_TRACE(service.name);
        std::vector<LoopbackPair> pairs;
        for (int i = 0; i < kClients; ++i) pairs.push_back(makeLoopbackPair());
        std::atomic<int> returned{0};
        std::vector<std::thread> clients;
        {
            // Declared before the ifs so that a lock taken there lasts to the end of this scope.
            // The one left empty owns nothing and releases nothing.
            std::unique_lock<std::recursive_mutex> chainHold;
            std::unique_lock<std::mutex> mempoolHold;
            if (service.holdChain) chainHold = service.holdChain(*node);
            if (service.holdMempool) mempoolHold = service.holdMempool(*node);
            for (int i = 0; i < kClients; ++i) {
                // `i` is captured by value because the loop changes it. The rest is captured by
                // reference and outlives the threads, which are joined before the function ends.
                clients.emplace_back([&, i] {
                    service.request(*net, pairs[static_cast<size_t>(i)].near.fd());
                    ++returned;
                });
            }
            // The refused requests return while the served ones wait for the chain state.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // With a limit of 4 this waits for 12 returns. The deadline turns a request that never
            // returns into a failed check below instead of an endless loop.
            while (returned.load() < kClients - static_cast<int>(service.limit) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            // Gives a request that should still be waiting time to return by mistake, which would
            // push the count past the expected number.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(returned.load(), kClients - static_cast<int>(service.limit));
            EXPECT_EQ(((*net).*service.counter).load(), service.limit);
        }
        // Joining comes after the scope that held the lock. Inside it, the served requests would
        // wait for the lock and the join would wait for them.
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(((*net).*service.counter).load(), 0u);

        int servedCount = 0;
        for (const LoopbackPair& pair : pairs) {
            // A client whose request was refused without an answer has no frame, so the read times
            // out after 50 ms and the client is not counted.
            const auto frame = RawPeer(pair.far.fd()).readFrame(50ms);
            if (frame && service.served(*frame)) ++servedCount;
        }
        EXPECT_EQ(servedCount, static_cast<int>(service.limit));
    }
};

TEST_F(ServiceLimitTest, FourValidationsThreeBatchesAndOneSnapshotAtATime) {
    open(3);
    const std::string transaction = decodableTransaction();
    const std::string batch = wire::encodeBlockRangeRequest(0, 4);
    // The lock is recursive, so it only stops other threads. It works here because the test thread
    // holds it while each request runs on a client thread.
    const auto holdChain = [](Node& chain) { return std::unique_lock<std::recursive_mutex>(chain.chainMutex); };
    const std::vector<Service> services = {
        {"transactions", &OrvaneNode::inFlightTransactionValidations, 4, nullptr,
         [](Node& chain) { return std::unique_lock<std::mutex>(chain.mempoolMutex); },
         [&](OrvaneNode& node, int fd) { node.handleTransaction(fd, orvane::test::kServingPeerKey, transaction); },
         [](const orvane::test::ReceivedFrame& frame) {
             // Served is defined by exclusion: a rejection by validation also shows that the
             // request got a place.
             return frame.payload != "Node is busy validating hybrid transactions; retry shortly";
         }},
        {"block batches", &OrvaneNode::inFlightBlockExports, 3, holdChain, nullptr,
         [&](OrvaneNode& node, int fd) { node.handleGetBlocksFromIndex(fd, orvane::test::kServingPeerKey, batch); },
         [](const orvane::test::ReceivedFrame& frame) {
             return frame.type == toByte(MessageType::BLOCKS_DATA_LZ4);
         }},
        {"snapshots", &OrvaneNode::inFlightSnapshotExports, 1, holdChain, nullptr,
         [](OrvaneNode& node, int fd) { node.handleGetUtxoSnapshot(fd, orvane::test::kServingPeerKey); },
         [](const orvane::test::ReceivedFrame& frame) {
             return frame.type == toByte(MessageType::UTXO_SNAPSHOT_LZ4);
         }},
    };
    ::testing::internal::CaptureStderr();
    // The services run one after another under a single stderr capture, which swallows the lines
    // of all their client threads.
    for (const Service& service : services) runWithSixteenClients(service);
    (void)::testing::internal::GetCapturedStderr();
}

}  // namespace

// A built answer waits for its write in the answer budget; one that finds no
// room there is refused with the line or answer of a full place, changes
// nothing, and is served once the room is back.
TEST_F(ServiceLimitTest, AnAnswerThatFindsNoRoomIsRefusedAsAFullPlaceWas) {
    open(3);
    const std::string& key = orvane::test::kServingPeerKey;
    const std::string batch = wire::encodeBlockRangeRequest(0, 4);
    const std::string history(40, 'a');
    struct Case {
        const char* name;
        // Returns an owner with its type erased, so a budget reservation and a kept snapshot
        // answer can be dropped the same way, by resetting the pointer.
        std::function<std::shared_ptr<const void>(OrvaneNode&)> fill;
        std::function<void(OrvaneNode&, int)> request;
        std::string busyLine;           // written when refused; empty for none
        std::string busyAnswer;         // REQUEST_ERROR text when refused; empty for none
        MessageType servedType;
    };
    // Leaves `leave` bytes of room: of the whole budget (no IP), or of the requester's share.
    const auto fillAnswers = [](std::string ip, uint64_t leave) {
        // `ip` and `leave` are captured by value because the returned function runs after
        // fillAnswers has ended.
        return [ip, leave](OrvaneNode& n) -> std::shared_ptr<const void> {
            // An empty IP selects the whole budget, any other that IP's share. With `leave` = 8
            // the filler takes limit - 8 bytes, so an answer over 8 bytes finds no room.
            const uint64_t limit = ip.empty() ? wire::kAnswerBudgetLimit : wire::kAnswerSharePerIp;
            auto room =
                std::make_shared<wire::AnswerBudget::Reservation>(n.answerBudget.tryReserve(ip, limit - leave));
            EXPECT_TRUE(*room);
            return room;
        };
    };
    const std::string batchLine = "[SYNC LOAD] Block export capacity reached for " + key + ".";
    const std::string historyBusy = "Address-history service busy; retry shortly";
    const Case cases[] = {
        {"a batch when the budget is nearly full", fillAnswers("", 8),
         [&](OrvaneNode& n, int fd) { n.handleGetBlocksFromIndex(fd, key, batch); }, batchLine, "",
         MessageType::BLOCKS_DATA_LZ4},
        {"a batch when the requester's IP holds nearly its share", fillAnswers("192.0.2.7", 8),
         [&](OrvaneNode& n, int fd) { n.handleGetBlocksFromIndex(fd, key, batch); }, batchLine, "",
         MessageType::BLOCKS_DATA_LZ4},
        {"a history page when the budget is nearly full", fillAnswers("", 8),
         [&](OrvaneNode& n, int fd) { n.handleGetAddressHistory(fd, key, history); }, "", historyBusy,
         MessageType::ADDRESS_HISTORY},
        {"a history page when the requester's IP holds nearly its share", fillAnswers("192.0.2.7", 8),
         [&](OrvaneNode& n, int fd) { n.handleGetAddressHistory(fd, key, history); }, "", historyBusy,
         MessageType::ADDRESS_HISTORY},
        {"a snapshot when answers at another tip fill their room",
         [](OrvaneNode& n) -> std::shared_ptr<const void> {
             // Kept under a made-up tip hash, so it cannot serve the request for the real tip and
             // only takes up room, all but 8 bytes of the snapshot limit.
             auto other = n.snapshotAnswers.keep(std::string(64, 'e'), 1,
                                                 std::string(wire::kSnapshotAnswerLimit - 8, 'z'));
             EXPECT_TRUE(other);
             return other;
         },
         [&](OrvaneNode& n, int fd) { n.handleGetUtxoSnapshot(fd, key); },
         "[LIGHT WALLET] Snapshot service busy for " + key + ".", "", MessageType::UTXO_SNAPSHOT_LZ4},
    };
    // Each case makes the same request twice, first with the room filled and then with it free, so
    // the room is the only difference between refusal and service.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<const void> filler = c.fill(*net);
        // Snapshot answers are counted apart from the answer budget, so the two are summed and one
        // check fits every case.
        const uint64_t held = net->answerBudget.reserved() + net->snapshotAnswers.reserved();
        const auto lines = linesOf([&] { c.request(*net, fd()); });
        if (!c.busyLine.empty()) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.busyLine), lines.end());
        }
        // Batches and snapshots are refused with a log line alone, so no frame may arrive within
        // 100 ms; history pages get a REQUEST_ERROR.
        const auto refused = peer.readFrame(100ms);
        if (c.busyAnswer.empty()) {
            EXPECT_FALSE(refused.has_value()) << "a refused answer was sent";
        } else {
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(refused->type, toByte(MessageType::REQUEST_ERROR));
            EXPECT_EQ(refused->payload, c.busyAnswer);
        }
        // Equal to the amount before the request: the refusal neither kept room of its own nor
        // released the filler's.
        EXPECT_EQ(net->answerBudget.reserved() + net->snapshotAnswers.reserved(), held) << "the refusal kept room";

        // Dropping the last owner gives the room back, and must come before the second request.
        filler.reset();
        (void)linesOf([&] { c.request(*net, fd()); });
        const auto served = answer();
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->type, toByte(c.servedType));
        // The filler is gone and the answer has been read, so anything above zero would be room
        // the written answer still holds.
        EXPECT_EQ(net->answerBudget.reserved() + net->snapshotAnswers.reserved(), 0u)
            << "a written answer kept its room";
    }
}
