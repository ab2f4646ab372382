// The chain-data handlers answering hand-built requests on a loopback
// socket: exact answers, exact lines, and the refusals of each message.
#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/AI_Neural_Link.h"
#include "net/wire/ChainDataWire.h"
#include "support/serving_fixture.h"
#include "support/virtual_net_clock.h"
#include "testkit/SignedTransactions.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::hexBytes;
using orvane::test::ServingTest;
using Lines = std::vector<std::string>;
namespace wire = orvane::net;

// Each handler gets this key as the sender, so it is both the text that the expected lines name
// and the index into the per-peer maps.
const std::string& kKey = orvane::test::kServingPeerKey;

uint8_t typeOf(MessageType type) { return toByte(type); }

// ---- PING and PING_ACK ------------------------------------------------------------------

TEST_F(ServingTest, PingIsAnsweredWithAnEmptyAck) {
    // The argument of open is the height of the tip, not a number of blocks: open(3) gives blocks
    // 0 to 3, which the serving lines report as chainSize=4, and open(-1) gives an empty chain.
    open(0);
    // The handler is called directly, so nothing here depends on dispatch, rate limits or a
    // handshake.
    EXPECT_EQ(linesOf([&] { net->handlePing(fd(), kKey); }),
              Lines{"[INFO handleClient] Received PING from " + kKey + ". Sending ACK."});
    const auto ack = answer();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, typeOf(MessageType::PING_ACK));
    EXPECT_EQ(ack->payload, "");
}

TEST_F(ServingTest, PingAckMeasuresTheRoundTripAndSmoothsLaterSamples) {
    open(0);
    // Virtual time makes the measured latencies exact. Both the recorded send time and the
    // handler's reading of the clock have to come from it, so it is set up before either.
    orvane::test::VirtualNetClock clock;
    EXPECT_EQ(linesOf([&] { net->handlePingAck(kKey); }), Lines{}) << "no PING was recorded";
    EXPECT_EQ(net->getPeerLatency(kKey), 0.0);

    // Writing the send time by hand takes the place of sending a PING; the handler needs nothing
    // but this entry to measure the round trip.
    net->pingSentAt[kKey] = clock.now();
    // 12500 microseconds are 12.5 ms. The first sample becomes the latency as it is; blending it
    // with the initial 0.0 would give 3.75.
    clock.advance(12500us);
    EXPECT_EQ(linesOf([&] { net->handlePingAck(kKey); }), Lines{"[PING] Latency for " + kKey + ": 12.5 ms"});
    EXPECT_DOUBLE_EQ(net->getPeerLatency(kKey), 12.5);
    EXPECT_FALSE(net->pingSentAt.contains(kKey)) << "the record is used once";
    // With the record gone, a second ack has nothing to measure, so repeated acks cannot add
    // samples.
    EXPECT_EQ(linesOf([&] { net->handlePingAck(kKey); }), Lines{});

    net->pingSentAt[kKey] = clock.now();
    clock.advance(2500us);
    (void)linesOf([&] { net->handlePingAck(kKey); });
    // A later sample weighs 0.3 and the old value 0.7: 0.75 + 8.75 = 9.5 ms.
    EXPECT_DOUBLE_EQ(net->getPeerLatency(kKey), 0.3 * 2.5 + 0.7 * 12.5);
    // The runtime entries are read under their mutex. The ack must have created the entry, because
    // at() throws for a missing key.
    std::shared_lock lock(net->peerRuntimeMutex);
    EXPECT_EQ(net->peerRuntime.at(kKey).lastPong, clock.now());
}

// ---- GET_LATEST_BLOCK_INFO ------------------------------------------------------------------

TEST_F(ServingTest, TipInfoOfAnEmptyChainIsSixBytesEvenWhenACheckpointIsAskedFor) {
    open(-1, Node::CHAINGUARD_ENABLED);
    ASSERT_TRUE(node->chainGuard && node->chainGuard->status().ready);
    // The last checkpoint lies 30 s back and the tag and the verified flag are right, so the empty
    // chain is the one reason left for sending no checkpoint.
    NetTime lastSent = netSteadyNow() - 30s;
    EXPECT_EQ(linesOf([&] {
                  net->handleGetLatestBlockInfo(fd(), kKey, true, lastSent, ChainGuardNeural::requestTag());
              }),
              Lines{"[INFO handleClient] Sent LATEST_BLOCK_INFO_RESPONSE (idx=-1, hash=) to " + kKey});
    const auto reply = answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, typeOf(MessageType::LATEST_BLOCK_INFO_RESPONSE));
    // The first four bytes are height -1 as a 32-bit integer. Only two bytes remain for the empty
    // hash, which shows that nothing was appended.
    EXPECT_EQ(reply->payload, hexBytes("ffffffff0000"));
}

TEST_F(ServingTest, TheOwnTagGetsTheCheckpointAtMostOncePer30Seconds) {
    open(3, Node::CHAINGUARD_ENABLED);
    ASSERT_TRUE(node->chainGuard && node->chainGuard->status().ready);
    orvane::test::VirtualNetClock clock;
    const Block& tip = blocks().back();
    const std::string plain = wire::serializeLatestBlockInfo(3, tip.hash);
    const std::string tag = ChainGuardNeural::requestTag();
    // Exactly 30 s back, so the very first valid request is already due. The handler takes this
    // variable by reference and moves it forward when it sends a checkpoint.
    NetTime lastSent = clock.now() - 30s;

    // Sends one request and returns the reply's payload. The log line is the same with and without
    // a checkpoint, so callers must look at the payload. The checks are EXPECT because ASSERT
    // returns void and cannot stand in a lambda that returns a string; a missing reply gives an
    // empty payload, which fails the caller's comparison.
    const auto ask = [&](bool verified, const std::string& payload) {
        EXPECT_EQ(linesOf([&] { net->handleGetLatestBlockInfo(fd(), kKey, verified, lastSent, payload); }),
                  Lines{"[INFO handleClient] Sent LATEST_BLOCK_INFO_RESPONSE (idx=3, hash=" + tip.hash.substr(0, 8) +
                        ") to " + kKey});
        const auto reply = answer();
        EXPECT_TRUE(reply && reply->type == typeOf(MessageType::LATEST_BLOCK_INFO_RESPONSE));
        return reply ? reply->payload : std::string();
    };

    // The clock stands still through these three plain answers and the valid request after them.
    // If one of them moved lastSent, that request would fall inside the 30 s and get no
    // checkpoint.
    EXPECT_EQ(ask(false, tag), plain) << "an unverified connection gets no checkpoint";
    EXPECT_EQ(ask(true, ""), plain);
    EXPECT_EQ(ask(true, tag + "x"), plain) << "only the exact tag asks";

    const std::string withCheckpoint = ask(true, tag);
    const wire::TipReport report = wire::splitTipReport(withCheckpoint);
    // A checkpoint extends the report without changing it: the part before it equals the plain
    // answer byte for byte.
    EXPECT_EQ(report.info, plain);
    ASSERT_TRUE(report.checkpoint);
    EXPECT_FALSE(report.checkpoint->empty());
    EXPECT_EQ(lastSent, clock.now());

    // At 29 s the request gets the plain answer, and that must not restart the interval. One more
    // second makes exactly 30 s, which is enough.
    clock.advance(29s);
    EXPECT_EQ(ask(true, tag), plain) << "within 30 s of the last checkpoint";
    clock.advance(1s);
    EXPECT_TRUE(wire::splitTipReport(ask(true, tag)).checkpoint);
}

// ---- TRANSACTION -------------------------------------------------------------------------------

std::string serializedTransaction() {
    Transaction tx;
    // The id is 64 filler characters, not a value computed from the contents, and the transaction
    // has no inputs. It therefore decodes but is not admitted. The length 64 returns in the error
    // text of the truncated payload below.
    tx.id = std::string(64, 'a');
    tx.timestamp = 1789400000;
    tx.outputs.emplace_back("00112233445566778899aabbccddeeff00112233", 5);
    std::ostringstream out(std::ios::binary);
    tx.serialize(out);
    return out.str();
}

TEST_F(ServingTest, TransactionsAreDecodedWholeAndAnsweredWithOneOfTheirTexts) {
    open(0);
    const std::string valid = serializedTransaction();
    struct Case {
        const char* name;
        std::string payload;
        std::string answer;
    };
    // Both payloads hold the same decodable transaction. The extra byte alone changes the answer,
    // so decoding must check that the payload was used up before admission is tried.
    const std::vector<Case> cases = {
        {"refused by admission", valid, "Transaction rejected by consensus or mempool policy"},
        {"one trailing byte", valid + "x",
         "Malformed transaction: Transaction payload contains trailing non-canonical data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)linesOf([&] { net->handleTransaction(fd(), kKey, c.payload); });
        const auto reply = answer();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, typeOf(MessageType::REQUEST_ERROR));
        EXPECT_EQ(reply->payload, c.answer);
        // Each validation takes a slot and has to return it on every way out. A slot lost on a
        // refusal would count towards the limit of four for good.
        EXPECT_EQ(net->inFlightTransactionValidations.load(), 0u) << "the slot is given back";
    }

    // Three bytes suffice to read a string length of 64 but not the 64 characters after it, so
    // decoding fails inside the string.
    const Lines lines = linesOf([&] { net->handleTransaction(fd(), kKey, valid.substr(0, 3)); });
    // The decoder writes its own line between the first and the last two.
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[DEBUG NETWORK] Received TRANSACTION msg from " + kKey + ". Payload size: 3 bytes.");
    EXPECT_EQ(lines[2], "[ERROR Tx INBOUND] Deserialization failed: Failed to read string data of length 64");
    EXPECT_EQ(lines[3], "[ERROR Tx INBOUND] Peer: " + kKey + " Payload size: 3");
    const auto reply = answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, "Malformed transaction: Failed to read string data of length 64");
}

TEST_F(ServingTest, AFifthTransactionWhileFourAreValidatedIsBusyAndNotDecoded) {
    open(0);
    // Setting the counter fills the four slots without running four validations at once.
    net->inFlightTransactionValidations = 4;
    // This text could not be decoded. Getting the busy answer instead of "Malformed transaction"
    // shows that the slot check comes first, so a full node spends no decoding work.
    EXPECT_EQ(linesOf([&] { net->handleTransaction(fd(), kKey, "not a transaction"); }),
              Lines{"[DEBUG NETWORK] Received TRANSACTION msg from " + kKey + ". Payload size: 17 bytes."})
        << "no decoding line";
    const auto reply = answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, typeOf(MessageType::REQUEST_ERROR));
    EXPECT_EQ(reply->payload, "Node is busy validating hybrid transactions; retry shortly");
    // The refused request took no slot and must not return one; a count of 3 here would let too
    // many validations run.
    EXPECT_EQ(net->inFlightTransactionValidations.load(), 4u);
}

// A chain whose coinbases pay identity 0, long enough for block 1's coinbase to mature.
const orvane::testkit::ChainBuilder& maturedChain() {
    // Built on the first call and then shared. Callers get a const reference, so one test cannot
    // change the chain under another.
    static const orvane::testkit::ChainBuilder chain = [] {
        // The coinbases must pay address 0, because the test below signs with fixture wallet 0 and
        // can spend only what that wallet owns.
        orvane::testkit::ChainBuilder built({.minerAddress = orvane::testkit::addressOf(0), .spacing = 300, .tag = ""});
        built.addBlocks(Block::COINBASE_MATURITY + 2);
        return built;
    }();
    return chain;
}

class AdmittedTransactionTest : public ServingTest {};

TEST_F(AdmittedTransactionTest, AnAdmittedTransactionIsStoredAndAnsweredWithItsId) {
    const orvane::testkit::ChainBuilder& chain = maturedChain();
    openOn(chain.blocks());
    // Block 1 is the oldest block after genesis, so its coinbase is the one that the chain's
    // length lets mature.
    const Transaction& coinbase = chain.blocks()[1].transactions.front();
    const UTXOPointer outpoint{coinbase.id, 0};
    // The amount comes from the chain's own UTXO set; at() throws if the coinbase output is not
    // there, which stops the test before anything is signed.
    const orvane::testkit::Coin coin{outpoint, chain.utxoSet().at(outpoint), &orvane::testkit::fixtureWallet(0)};
    // The single output is 2000000 units below the coin's amount, and that difference is the fee.
    // The timestamp is the tip's, so the payment fits the built chain and does not depend on the
    // wall clock.
    const Transaction payment = orvane::testkit::signSpend(
        {.coins = {coin},
         .outputs = {{coin.info.amount - 2000000, orvane::testkit::addressOf(1)}},
         .timestamp = chain.tip().timestamp,
         .message = "to bob"});
    std::ostringstream encoded(std::ios::binary);
    payment.serialize(encoded);

    const Lines lines = linesOf([&] { net->handleTransaction(fd(), kKey, encoded.str()); });
    const auto reply = answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, typeOf(MessageType::TX_ACCEPTED));
    EXPECT_EQ(reply->payload, payment.id);
    // Admission may write lines of its own, so this one is searched for instead of comparing the
    // whole log.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[DEBUG NETWORK] Deserialized Tx ID: " + payment.id.substr(0, 8) + "..."),
              lines.end());
    // The acceptance is more than an answer: the transaction now waits in the node's pool.
    EXPECT_EQ(node->getPendingTransactions().size(), 1u);
    EXPECT_EQ(net->inFlightTransactionValidations.load(), 0u);
}

// ---- INV and GET_DATA --------------------------------------------------------------------------

TEST_F(ServingTest, InvAsksOnlyForUnknownBlocks) {
    open(2);
    const std::string known = wire::encodeInventory(blocks()[1].hash);
    EXPECT_EQ(linesOf([&] { net->handleInv(fd(), kKey, known); }), Lines{});
    EXPECT_TRUE(silent()) << "a known block is not asked for";

    // A well-formed hash that no block of this chain has. The GET_DATA payload is the same bytes
    // as the INV payload.
    const std::string unknown = wire::encodeInventory(std::string(64, 'e'));
    (void)linesOf([&] { net->handleInv(fd(), kKey, unknown); });
    const auto request = answer();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, typeOf(MessageType::GET_DATA));
    EXPECT_EQ(request->payload, unknown);

    // Byte 0 precedes the hash, so index 10 is one of its digits. The length stays right and only
    // the case of one digit changes: hashes are accepted in lower case alone.
    std::string upper = unknown;
    upper[10] = 'E';
    EXPECT_EQ(linesOf([&] { net->handleInv(fd(), kKey, upper); }),
              Lines{"[WARN INV] Invalid INV payload size from " + kKey});
    EXPECT_TRUE(silent());
}

TEST_F(ServingTest, GetDataSendsTheCompressedBlockOrLogsWhyNot) {
    open(2);
    const Block& block = blocks()[2];
    // The uncompressed form is the reference. Comparing after decoding keeps the test independent
    // of how well the block was compressed.
    const std::string raw = block.toRawData();
    const Lines sent = linesOf([&] { net->handleGetData(fd(), kKey, wire::encodeInventory(block.hash)); });
    const auto reply = answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, typeOf(MessageType::BLOCK_DATA_LZ4));
    EXPECT_EQ(wire::decodeBlockData(reply->payload), raw);
    // The logged size leaves out the first 4 bytes of the payload, which are not compressed data.
    EXPECT_EQ(sent, Lines{"[GET_DATA] Sent block " + block.hash.substr(0, 16) + "... (" +
                          std::to_string(reply->payload.size() - 4) + " bytes compressed) to " + kKey});

    EXPECT_EQ(linesOf([&] { net->handleGetData(fd(), kKey, wire::encodeInventory(std::string(64, 'e'))); }),
              Lines{"[GET_DATA] Failed to retrieve block: Block not found by hash"});
    // One byte too long: 1 + 64 + 1 = 66 instead of 65. Like the unknown hash before it, this
    // gives the peer no reply; the reason is only logged.
    EXPECT_EQ(linesOf([&] { net->handleGetData(fd(), kKey, "\x01" + block.hash + "0"); }),
              Lines{"[WARN GET_DATA] Invalid GET_DATA payload size from " + kKey});
    EXPECT_TRUE(silent());
}

// ---- GET_BLOCK_BY_INDEX -----------------------------------------------------------------------

TEST_F(ServingTest, ASingleBlockComesInAOneBlockContainerInBothServiceModes) {
    // Query-only mode still serves single blocks, though it refuses GET_BLOCKS_FROM_INDEX, as a
    // test further down shows.
    open(2, Node::CHAINGUARD_DISABLED, OrvaneNode::QUERY_ONLY);
    EXPECT_EQ(linesOf([&] { net->handleGetBlockByIndex(fd(), kKey, wire::encodeBlockIndexRequest(1)); }), Lines{});
    const auto reply = answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, typeOf(MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4));
    // The reply has the same wrapping as a batch, so the decoding that reads many blocks reads
    // this one as a list of length one.
    EXPECT_EQ(wire::decodeBlockContainer(wire::unwrapContainer(reply->payload)),
              std::vector<std::string>{blocks()[1].toRawData()});

    // Height 3 is the first one above the tip. The request after it has five bytes, one more than
    // a 32-bit index.
    EXPECT_EQ(linesOf([&] { net->handleGetBlockByIndex(fd(), kKey, wire::encodeBlockIndexRequest(3)); }),
              Lines{"[ERROR handleClient] getBlockByIndex(3) failed: Block not found: 3"});
    EXPECT_EQ(linesOf([&] { net->handleGetBlockByIndex(fd(), kKey, hexBytes("0000000100")); }),
              Lines{"[ERROR handleClient] GET_BLOCK_BY_INDEX invalid payload from " + kKey});
    EXPECT_TRUE(silent());
}

// ---- GET_BLOCKS_FROM_INDEX ----------------------------------------------------------------------

class BlockBatchTest : public ServingTest {
protected:
    // The served heights of a request, or nullopt when nothing was sent.
    std::optional<std::vector<int>> servedHeights(const std::string& payload, Lines* lines = nullptr) {
        // Runs the handler and reads the heights back from the blocks in the reply, so contents
        // and order are checked and not just the log. An answered batch without blocks gives an
        // empty vector, which is different from nullopt.
        const Lines written = linesOf([&] { net->handleGetBlocksFromIndex(fd(), kKey, payload); });
        // Stored before the early return, so that a refused request also hands its lines to the
        // caller.
        if (lines != nullptr) *lines = written;
        // A refusal writes two lines and an answered request at least four, as the tests below
        // show. Only an answered request is worth waiting 2 s for; a refusal is given 100 ms to
        // prove that nothing comes.
        const auto reply = peer.readFrame(written.size() > 3 ? 2s : 100ms);
        if (!reply) return std::nullopt;
        EXPECT_EQ(reply->type, typeOf(MessageType::BLOCKS_DATA_LZ4));
        lastPayloadBytes = reply->payload.size();
        std::vector<int> heights;
        for (const std::string& raw : wire::decodeBlockContainer(wire::unwrapContainer(reply->payload))) {
            heights.push_back(Block::fromRawData(raw).index);
        }
        return heights;
    }

    size_t lastPayloadBytes = 0;
};

// Both ends are included, and from above to gives an empty vector.
std::vector<int> range(int from, int to) {
    std::vector<int> heights;
    for (int h = from; h <= to; ++h) heights.push_back(h);
    return heights;
}

TEST_F(BlockBatchTest, CountsAreClampedAndTheBatchEndsAtTheTip) {
    // The tip must lie above height 265, or the end of the chain and not the clamp would limit the
    // request for 1000 blocks.
    open(300);
    net->adaptiveBatchSize = 5;
    struct Case {
        const char* name;
        std::string payload;
        std::vector<int> heights;
    };
    // Counts of 0 and -5 are raised to 1, and 1000 is cut to 256, so 10 + 256 - 1 = 265 is the
    // last height. The four-byte payload has a start, 0x20 = 32, but no count; the adaptive size
    // of 5 then gives 32 to 36.
    const std::vector<Case> cases = {
        {"count 0", wire::encodeBlockRangeRequest(7, 0), {7}},
        {"count -5", wire::encodeBlockRangeRequest(7, -5), {7}},
        {"count 1000", wire::encodeBlockRangeRequest(10, 1000), range(10, 265)},
        {"past the tip", wire::encodeBlockRangeRequest(298, 10), range(298, 300)},
        {"start beyond the tip", wire::encodeBlockRangeRequest(301, 10), {}},
        {"adaptive count", hexBytes("00000020"), range(32, 36)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the start beyond the tip the expected value is an empty vector, not nullopt, so the
        // peer must still receive a frame.
        EXPECT_EQ(servedHeights(c.payload), c.heights);
        EXPECT_EQ(net->inFlightBlockExports.load(), 0u);
    }
}

TEST_F(BlockBatchTest, ServingLinesAreExact) {
    open(3);
    Lines lines;
    ASSERT_TRUE(servedHeights(wire::encodeBlockRangeRequest(0, 2), &lines));
    ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "[DEBUG SYNC] <<<< Received GET_BLOCKS_FROM_INDEX from " + kKey + " (payload size: 8 bytes)");
    EXPECT_EQ(lines[1], "[SYNC SERVING] Sending batch of 2 blocks starting from 0");
    EXPECT_EQ(lines[2], "[SYNC SERVER] Processing request for 2 blocks from index 0 (chainSize=4)");
    EXPECT_EQ(lines[3], "[SYNC SERVING] Prepared 2 blocks (0 to 1) for " + kKey);
    EXPECT_EQ(lines[4], "[SYNC SERVING] [OK] Successfully sent BLOCKS_DATA_LZ4 (" + std::to_string(lastPayloadBytes) +
                            " bytes, 2 blocks) to " + kKey);

    // With nothing to send the "Sending batch" line is absent, so the later lines move up by one.
    // The last height is start + number of blocks - 1, here 9 + 0 - 1 = 8.
    ASSERT_EQ(servedHeights(wire::encodeBlockRangeRequest(9, 3), &lines), std::vector<int>{});
    EXPECT_EQ(lines[1], "[SYNC SERVER] Processing request for 3 blocks from index 9 (chainSize=4)");
    EXPECT_EQ(lines[2], "[SYNC SERVING] Prepared 0 blocks (9 to 8) for " + kKey);
}

TEST_F(BlockBatchTest, TheLowestStartIsReportedWithoutWrapping) {
    open(3);
    Lines lines;
    // No block is served, so the reported end is the start minus 1, or -2147483649. That is below
    // the 32-bit range and has to be computed in a wider type.
    ASSERT_EQ(servedHeights(wire::encodeBlockRangeRequest(INT32_MIN, 1), &lines), std::vector<int>{});
    // The last entry is compared with itself: its text depends on the payload size, and here only
    // the presence of exactly five lines matters.
    EXPECT_EQ(lines, (Lines{
                         "[DEBUG SYNC] <<<< Received GET_BLOCKS_FROM_INDEX from " + kKey + " (payload size: 8 bytes)",
                         "[SYNC SERVER] Processing request for 1 blocks from index -2147483648 (chainSize=4)",
                         "[ERROR SERVING] Failed to serialize block -2147483648: Block not found: -2147483648",
                         "[SYNC SERVING] Prepared 0 blocks (-2147483648 to -2147483649) for " + kKey,
                         lines.back(),
                     }));
}

TEST_F(BlockBatchTest, RefusalsAreLoggedAndNothingIsSent) {
    open(3);
    const std::string header = "[DEBUG SYNC] <<<< Received GET_BLOCKS_FROM_INDEX from " + kKey;
    Lines lines;
    EXPECT_FALSE(servedHeights(hexBytes("0000000000"), &lines));
    EXPECT_EQ(lines, (Lines{header + " (payload size: 5 bytes)",
                            "[ERROR handleClient] GET_BLOCKS_FROM_INDEX invalid payload size 5 from " + kKey +
                                " (expected 4 or 8 bytes)"}));

    // Three exports in progress fill the capacity. The refused peer gets no frame, unlike a
    // transaction sender, who is told that the node is busy.
    net->inFlightBlockExports = 3;
    EXPECT_FALSE(servedHeights(wire::encodeBlockRangeRequest(0, 1), &lines));
    EXPECT_EQ(lines, (Lines{header + " (payload size: 8 bytes)",
                            "[SYNC LOAD] Block export capacity reached for " + kKey + "."}));
    EXPECT_EQ(net->inFlightBlockExports.load(), 3u);
}

TEST_F(BlockBatchTest, AQueryOnlyNodeServesNoBatches) {
    // The request itself is valid and no export is running, so the mode alone causes the refusal.
    open(3, Node::CHAINGUARD_DISABLED, OrvaneNode::QUERY_ONLY);
    Lines lines;
    EXPECT_FALSE(servedHeights(wire::encodeBlockRangeRequest(0, 1), &lines));
    EXPECT_EQ(lines, (Lines{"[DEBUG SYNC] <<<< Received GET_BLOCKS_FROM_INDEX from " + kKey + " (payload size: 8 bytes)",
                            "[QUERY-ONLY] [FAIL] Rejecting GET_BLOCKS_FROM_INDEX from " + kKey +
                                " (query-only mode active)"}));
}

// ---- REJECT_BLOCK ---------------------------------------------------------------------------------

TEST_F(ServingTest, ARejectionReasonCannotForgeLogLines) {
    open(0);
    // The peer chooses this text. The newline, the escape character and the delete character are
    // each written as a visible \x code, so the fake ban entry stays inside the one line that
    // names its sender.
    EXPECT_EQ(linesOf([&] { net->handleRejectBlock(kKey, "bad root\n[BAN] IP banned: 10.0.0.1\x1b[0m\x7f"); }),
              Lines{"[INFO handleClient] Received REJECT_BLOCK from " + kKey +
                    ". Reason: bad root\\x0A[BAN] IP banned: 10.0.0.1\\x1B[0m\\x7F"});
    EXPECT_TRUE(silent());
}

}  // namespace
