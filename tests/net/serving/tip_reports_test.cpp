// A peer's tip report (LATEST_BLOCK_INFO_RESPONSE): the batch request to a
// higher peer and where it starts, a fork record that resumes or ends a
// download, the query-only node that only looks, the branch at our height,
// and the ChainGuard checkpoint that may ride behind the tip info.
//
// The peer's key is on loopback at a port bound but never listened on, so
// an ancestor search that starts is refused at once and never leaves the host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/AI_Neural_Link.h"
#include "net/wire/ChainDataWire.h"
#include "net/connections/PeerConnection.h"
#include "support/node_access.h"
#include "support/serving_fixture.h"
#include "support/virtual_net_clock.h"

namespace {

using orvane::test::ServingTest;
namespace wire = orvane::net;
using namespace std::chrono_literals;

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool hasLineStarting(const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(start, 0) == 0; });
}

// A TCP port on 127.0.0.1 that is bound but not listening: a connect to it is refused.
class RefusingPort {
public:
    // Binding without listening holds the port for the object's life and makes connects to it
    // fail. If bind or getsockname fails, port_ stays 0, which openAt() asserts against.
    RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    [[nodiscard]] int port() const noexcept { return port_; }

private:
    orvane::test::OwnedSocket socket_;
    int port_ = 0;
};

// The start of a GET_BLOCKS_FROM_INDEX frame, or nullopt when another frame or none arrived.
std::optional<int32_t> requestStart(const std::optional<orvane::test::ReceivedFrame>& frame) {
    // A frame of another type and a payload that does not parse both give nullopt, so they fail a
    // comparison with an expected start.
    if (!frame || frame->type != toByte(MessageType::GET_BLOCKS_FROM_INDEX)) return std::nullopt;
    const std::optional<wire::BlockRangeRequest> request = wire::parseBlockRangeRequest(frame->payload);
    if (!request) return std::nullopt;
    return request->start;
}

// Opens a node over a stored chain and hands tip reports straight to its handler on the test's
// thread. openAt() comes first, since it creates the node and the connection that report()
// dereferences; setForkRecord() and forgetSyncStates() then shape the download state between
// reports. What the handler did shows in the returned lines, in the frames at the far end and in
// syncStates.
class TipReportTest : public ServingTest {
protected:
    void openAt(int blocks, Node::RuntimeMode chainMode = Node::CHAINGUARD_DISABLED,
                OrvaneNode::ServiceMode serviceMode = OrvaneNode::FULL_NODE) {
        ASSERT_NE(refusing.port(), 0);
        // Set before open(), which passes nodePort to the network node's constructor.
        nodePort = refusing.port();
        open(blocks, chainMode, serviceMode);
        ASSERT_TRUE(orvane::test::registerTestConnection(*net, key, fd()));
        connection.emplace(fd(), key, "127.0.0.1", false, netSteadyNow());
    }
    std::vector<std::string> report(const std::string& payload) {
        return linesOf([&] { net->handleLatestBlockInfoResponse(*connection, payload); });
    }
    std::vector<std::string> report(int height, const std::string& hash) {
        return report(wire::serializeLatestBlockInfo(height, hash));
    }
    void setForkRecord(int32_t branchTip, int32_t ancestor, int32_t next) {
        const std::lock_guard lock(net->syncMutex);
        OrvaneNode::SyncState& state = net->syncStates[key];
        state.branchTip = branchTip;
        state.commonAncestor = ancestor;
        state.nextDownloadIndex = next;
    }
    void forgetSyncStates() {
        const std::lock_guard lock(net->syncMutex);
        net->syncStates.clear();
    }

    RefusingPort refusing;
    // Reads `refusing`, so it must be declared after it: members are initialised in declaration
    // order.
    const std::string key = "127.0.0.1:" + std::to_string(refusing.port());
    std::optional<PeerConnection> connection;
};

// Sixty-four lower-case hex digits: well formed as a hash, yet different from those of the stored
// blocks.
const std::string kOtherHash(64, 'b');

TEST_F(TipReportTest, AHigherPeerIsAskedForABatchFromTheChainSizeOrWhereItsForkRecordResumes) {
    openAt(2);
    // Fixes the batch size, so the log line and the request's count can be compared with 100.
    net->adaptiveBatchSize = 100;
    // The chain holds genesis and two blocks, size 3, so a plain catch-up starts at 3. The record
    // {9, 1, 6} fits a report of 9 and moves the start to 6. With next index 10, past branch tip
    // 9, nothing is left to fetch and no request goes out.
    const struct {
        const char* what;
        int32_t reported;
        std::optional<std::array<int32_t, 3>> record;  // branch tip, ancestor, next download index
        std::optional<int32_t> start;                  // none: no request
        std::string line;
    } cases[] = {
        {"catch up from the chain size", 9, std::nullopt, 3,
         "[SYNC] Requesting 100 blocks starting from 3 from " + key},
        {"a record of this height resumes its download", 9, std::array<int32_t, 3>{9, 1, 6}, 6,
         "[SYNC] Requesting 100 blocks starting from 6 from " + key},
        {"a record of another height is ignored", 10, std::array<int32_t, 3>{9, 1, 6}, 3,
         "[SYNC] Requesting 100 blocks starting from 3 from " + key},
        {"a record without an ancestor is ignored", 9, std::array<int32_t, 3>{9, -1, 6}, 3,
         "[SYNC] Requesting 100 blocks starting from 3 from " + key},
        {"a branch evaluated to its tip waits for a new one", 9, std::array<int32_t, 3>{9, 1, 10}, std::nullopt,
         "[FORK SYNC] Peer " + key +
             " branch through #9 was fully evaluated and did not have greater validated work; waiting for a new tip."},
    };
    for (const auto& c : cases) {
        forgetSyncStates();
        if (c.record) setForkRecord((*c.record)[0], (*c.record)[1], (*c.record)[2]);
        const auto lines = report(c.reported, kOtherHash);
        EXPECT_TRUE(hasLine(lines, c.line)) << c.what;
        EXPECT_EQ(net->getPeerHeight(key), c.reported) << c.what;
        if (c.start) {
            const auto frame = answer();
            EXPECT_EQ(requestStart(frame), c.start) << c.what;
            if (frame) {
                // The start fills the first four bytes and was checked above, so the rest must
                // equal that of a request for 100 blocks from 0.
                EXPECT_EQ(frame->payload.substr(4), wire::encodeBlockRangeRequest(0, 100).substr(4)) << c.what;
            }
            const std::lock_guard lock(net->syncMutex);
            EXPECT_TRUE(net->syncStates[key].requestInFlight) << c.what;
            EXPECT_TRUE(net->syncStates[key].lastRequest.has_value()) << c.what;
        } else {
            EXPECT_TRUE(silent()) << c.what;
        }
    }
}

TEST_F(TipReportTest, AnEmptyChainReportedToAnEmptyNodeIsHeightZeroAndAskedForFromGenesis) {
    // The argument -1 stores no blocks. The peer's own -1 is then treated as 0, and with a local
    // size of 0 the request starts at 0, the genesis block.
    openAt(-1);
    const auto lines = report(-1, "");
    EXPECT_TRUE(hasLine(lines, "[SYNC] Peer " + key + " reports empty chain; treating height as 0"));
    EXPECT_TRUE(hasLine(lines, "[SYNC] Peer " + key + " reports valid height: 0"));
    EXPECT_EQ(net->getPeerHeight(key), 0);
    EXPECT_EQ(requestStart(answer()), 0);
}

TEST_F(TipReportTest, AMalformedReportIsDroppedWithItsLine) {
    openAt(2);
    // The first payload is a height with no hash; its explicit length is needed because the text
    // starts with a zero byte. The second has a full-length hash in upper-case digits, which is
    // refused too.
    for (const std::string& payload : {std::string("\x00\x00\x00\x09", 4),
                                       wire::serializeLatestBlockInfo(9, std::string(64, 'B'))}) {
        EXPECT_TRUE(hasLine(report(payload),
                            "[ERROR handleClient] LATEST_BLOCK_INFO_RESPONSE too small or malformed from " + key));
        // Height 9 was not noted: a report is dropped before it changes what is known of the peer.
        EXPECT_EQ(net->getPeerHeight(key), -1);
        EXPECT_TRUE(silent());
    }
}

TEST_F(TipReportTest, APeerAtOrBelowOurTipIsUpToDateOrOnAnotherBranch) {
    openAt(4);
    const std::string localThree = blocks()[3].hash;
    const std::string differentAt3 = "[FORK SYNC] Peer " + key + " has a different branch at height 3; local=" +
                                     localThree.substr(0, 12) + "..., peer=bbbbbbbbbbbb...";
    // With the tip at height 4, block 3 lies below it. The record {3, 1, 2} leaves blocks 2 and 3
    // to fetch, so a request from 2 goes out, while in {3, 1, 4} the next index is past branch tip
    // 3 and only the difference is logged.
    const struct {
        const char* what;
        int32_t reported;
        std::string hash;
        std::optional<std::array<int32_t, 3>> record;
        std::vector<std::string> lines;
        std::optional<int32_t> start;
    } cases[] = {
        {"the same hash", 3, localThree, std::nullopt, {"[SYNC] Local chain up to date versus " + key}, std::nullopt},
        {"the same hash at our tip", 4, blocks()[4].hash, std::nullopt,
         {"[SYNC] Local chain up to date versus " + key}, std::nullopt},
        {"an empty chain", -1, "", std::nullopt, {"[SYNC] Local chain up to date versus " + key}, std::nullopt},
        // Another hash searches for the ancestor; the refused probe connection proves nothing.
        {"another hash searches", 3, kOtherHash, std::nullopt,
         {differentAt3, "[FORK SYNC] Could not open ancestor-probe connection to " + key + ".",
          "[FORK SYNC] Could not prove a common block with " + key + "; candidate branch ignored."},
         std::nullopt},
        {"another hash at our tip searches", 4, kOtherHash, std::nullopt,
         {"[FORK SYNC] Could not prove a common block with " + key + "; candidate branch ignored."}, std::nullopt},
        // A fork record of this height resumes without a search.
        {"a record resumes", 3, kOtherHash, std::array<int32_t, 3>{3, 1, 2},
         {differentAt3, "[FORK SYNC] Exact common ancestor found at block #1; downloading candidate from #2."}, 2},
        {"a record through the reported height asks nothing", 3, kOtherHash, std::array<int32_t, 3>{3, 1, 4},
         {differentAt3}, std::nullopt},
    };
    for (const auto& c : cases) {
        forgetSyncStates();
        if (c.record) setForkRecord((*c.record)[0], (*c.record)[1], (*c.record)[2]);
        const auto lines = report(c.reported, c.hash);
        for (const std::string& line : c.lines) EXPECT_TRUE(hasLine(lines, line)) << c.what << ": " << line;
        // A probe is expected exactly when the hash differs and no record exists; a matching hash,
        // an empty chain or a record must not open one.
        EXPECT_EQ(hasLineStarting(lines, "[FORK SYNC] Could not open ancestor-probe connection"),
                  !c.record && c.hash == kOtherHash)
            << c.what;
        // An empty chain's -1 is noted as 0; the other heights stand as reported.
        EXPECT_EQ(net->getPeerHeight(key), std::max(c.reported, 0)) << c.what;
        if (c.start) {
            EXPECT_EQ(requestStart(answer()), c.start) << c.what;
        } else {
            EXPECT_TRUE(silent()) << c.what;
        }
        if (c.record) {
            const std::lock_guard lock(net->syncMutex);
            // Sending a request, or finding nothing to send, leaves the resume point where it was,
            // so 2 stays 2 and 4 stays 4.
            EXPECT_EQ(net->syncStates[key].nextDownloadIndex, (*c.record)[2]) << c.what << ": the record is kept";
        }
    }
    EXPECT_EQ(node->getChainSize(), 5);
}

// Tries both ways a report can lead to traffic: a height above our tip, which would ask for
// blocks, and another hash at our tip, which would start a search.
TEST_F(TipReportTest, AQueryOnlyNodeNotesTheHeightButNeverRequestsOrSearches) {
    openAt(2, Node::CHAINGUARD_DISABLED, OrvaneNode::QUERY_ONLY);
    auto lines = report(9, kOtherHash);
    EXPECT_TRUE(hasLine(lines, "[QUERY-ONLY] [OK] Detected blockchain (height 9). NOT requesting blocks (query-only mode)."));
    EXPECT_EQ(net->getPeerHeight(key), 9);
    EXPECT_TRUE(silent());

    lines = report(2, kOtherHash);
    EXPECT_TRUE(hasLineStarting(lines, "[FORK SYNC] Peer " + key + " has a different branch at height 2;"));
    EXPECT_FALSE(hasLineStarting(lines, "[FORK SYNC] Could not")) << "no ancestor search";
    EXPECT_TRUE(silent());
    const std::lock_guard lock(net->syncMutex);
    // Uses contains() rather than operator[], which would create the very record that must be
    // absent.
    EXPECT_FALSE(net->syncStates.contains(key)) << "no download record";
}

// The ChainGuard answer: the tip info of an empty model's node and the
// model's own height-0 checkpoint, which counts as a match when offered.
class CheckpointAnswerTest : public TipReportTest {
protected:
    // The empty chain lets a report of height 5 ask from 0. A failed assertion here keeps the test
    // body from running, so the tests can use chainGuard and ownCheckpoint without checking them
    // again.
    void SetUp() override {
        openAt(-1, Node::CHAINGUARD_ENABLED);
        ASSERT_TRUE(node->chainGuard && node->chainGuard->status().ready);
        ownCheckpoint = node->chainGuard->checkpoint();
        ASSERT_FALSE(ownCheckpoint.empty());
    }
    [[nodiscard]] std::string answerWith(const std::string& checkpoint, int height = 5) const {
        return wire::appendCheckpoint(wire::serializeLatestBlockInfo(height, kOtherHash), checkpoint);
    }

    orvane::test::VirtualNetClock clock;
    std::string ownCheckpoint;
};

TEST_F(CheckpointAnswerTest, OnlyATimelyAnswerToOurTagIsOfferedAndTheTipInfoIsUsedEitherWay) {
    // The cases sit on both sides of two limits: a tag 60 s old still counts and one of 61 s does
    // not; an offer 30 s ago lets the next through and one 29 s ago does not. The last case
    // separates being offered from being accepted.
    const struct {
        const char* what;
        bool tagPending;
        std::chrono::seconds sinceTag;
        std::chrono::seconds sinceOffer;
        bool useOwnCheckpoint;  // else a malformed checkpoint, which the model refuses
        bool offered;           // the answer is used: the tag is no longer pending
    } cases[] = {
        {"10 s after the tag", true, 10s, 30s, true, true},
        {"60 s after the tag", true, 60s, 30s, true, true},
        {"61 s after the tag", true, 61s, 30s, true, false},
        {"29 s after the last offer", true, 10s, 29s, true, false},
        {"no tag pending", false, 10s, 30s, true, false},
        {"a checkpoint the model refuses still answers the tag", true, 10s, 30s, false, true},
    };
    for (const auto& c : cases) {
        const uint64_t matchesBefore = node->chainGuard->status().matches;
        connection->tagPending = c.tagPending;
        // Stamps are set back from the virtual clock, so an age of 61 s needs no waiting.
        connection->lastTagSent = clock.now() - c.sinceTag;
        connection->lastCheckpointOffered = clock.now() - c.sinceOffer;
        const NetTime offeredBefore = connection->lastCheckpointOffered;
        // Drops the request that the previous case left in flight, so this report starts from an
        // empty record.
        forgetSyncStates();

        const auto lines = report(answerWith(c.useOwnCheckpoint ? ownCheckpoint : std::string(40, 'x')));
        const bool counted = node->chainGuard->status().matches == matchesBefore + 1;
        // A match needs both an offer and the model's own checkpoint; the malformed one is offered
        // without being counted.
        EXPECT_EQ(counted, c.offered && c.useOwnCheckpoint) << c.what;
        // An offer uses up the tag. An answer that comes too late, or too soon after the last
        // offer, leaves it pending, and a tag that was not pending stays so.
        EXPECT_EQ(connection->tagPending, c.tagPending && !c.offered) << c.what;
        // A refused checkpoint moves the offer time as well, so it counts towards the 30 s
        // spacing; without an offer the old stamp must survive.
        EXPECT_EQ(connection->lastCheckpointOffered, c.offered ? clock.now() : offeredBefore) << c.what;
        // The tip info in front of the checkpoint is read as a report of its own.
        EXPECT_TRUE(hasLine(lines, "[SYNC] Peer " + key + " reports valid height: 5")) << c.what;
        EXPECT_EQ(requestStart(answer()), 0) << c.what;
        clock.advance(1s);
    }
}

TEST_F(CheckpointAnswerTest, AnAnswerBehindMalformedTipInfoIsNotOfferedAndKeepsTheTagPending) {
    // The tag is 5 s old and the checkpoint is the model's own, so neither gives a reason to
    // refuse the answer.
    connection->tagPending = true;
    connection->lastTagSent = clock.now() - 5s;
    std::string payload = answerWith(ownCheckpoint);
    payload[6] = 'G';  // the hash is no longer hex
    const auto lines = report(payload);
    EXPECT_TRUE(hasLine(lines, "[ERROR handleClient] LATEST_BLOCK_INFO_RESPONSE too small or malformed from " + key));
    EXPECT_EQ(node->chainGuard->status().matches, 0u);
    EXPECT_TRUE(connection->tagPending);
    EXPECT_TRUE(silent());
}

TEST_F(TipReportTest, ANodeWithoutAModelReadsTheTipInFrontOfACheckpoint) {
    // The default mode leaves chainGuard null, so there is nothing to offer the checkpoint to: the
    // tag stays pending, while the tip info still leads to a request from 0.
    openAt(-1);
    ASSERT_FALSE(node->chainGuard);
    orvane::test::VirtualNetClock clock;
    connection->tagPending = true;
    connection->lastTagSent = clock.now() - 5s;
    const auto lines = report(wire::appendCheckpoint(wire::serializeLatestBlockInfo(5, kOtherHash), std::string(40, 'x')));
    EXPECT_TRUE(connection->tagPending);
    EXPECT_TRUE(hasLine(lines, "[SYNC] Peer " + key + " reports valid height: 5"));
    EXPECT_EQ(requestStart(answer()), 0);
}

}  // namespace
