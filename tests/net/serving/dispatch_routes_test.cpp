// Requests reaching the handlers through a served connection: each type is
// routed to its own handler, which answers on the same connection.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/wire/ChainDataWire.h"
#include "net/wire/LightClientWire.h"
#include "support/StderrCapture.h"
#include "support/served_connection.h"
#include "support/serving_fixture.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::ServedConnection;
using orvane::test::ServingTest;
namespace wire = orvane::net;

TEST_F(ServingTest, EachRequestTypeReachesItsHandlerOnAVerifiedConnection) {
    open(3);
    const Block& tip = blocks().back();
    struct Case {
        MessageType request;
        std::string payload;
        MessageType answer;
    };
    // Each payload is chosen so that its handler must answer: "x" is no transaction and draws
    // REQUEST_ERROR, and the INV names an unknown block and draws GET_DATA. The answer types all
    // differ, so a request routed to the wrong handler shows up in the type of the reply.
    const std::vector<Case> cases = {
        {MessageType::PING, "", MessageType::PING_ACK},
        {MessageType::GET_LATEST_BLOCK_INFO, "", MessageType::LATEST_BLOCK_INFO_RESPONSE},
        {MessageType::TRANSACTION, "x", MessageType::REQUEST_ERROR},
        {MessageType::INV, wire::encodeInventory(std::string(64, 'e')), MessageType::GET_DATA},
        {MessageType::GET_DATA, wire::encodeInventory(tip.hash), MessageType::BLOCK_DATA_LZ4},
        {MessageType::GET_BLOCK_BY_INDEX, wire::encodeBlockIndexRequest(1), MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4},
        {MessageType::GET_BLOCKS_FROM_INDEX, wire::encodeBlockRangeRequest(0, 2), MessageType::BLOCKS_DATA_LZ4},
        {MessageType::GET_UTXO_SNAPSHOT, "", MessageType::UTXO_SNAPSHOT_LZ4},
        {MessageType::GET_HEADERS, wire::encodeHeadersRequest(0, 2), MessageType::HEADERS},
        {MessageType::GET_MERKLE_PROOF, wire::encodeMerkleProofRequest(tip.transactions[0].id, tip.hash),
         MessageType::MERKLE_PROOF},
        {MessageType::GET_TX_STATUS, tip.transactions[0].id, MessageType::TX_STATUS},
        {MessageType::GET_PEERS, "ignored", MessageType::PEER_LIST},
        {MessageType::GET_ADDRESS_HISTORY, std::string(40, 'a'), MessageType::ADDRESS_HISTORY},
    };
    // A fresh rate bucket before each message: the test sends faster than a peer may.
    const auto refillRateLimit = [this] {
        // Both maps are emptied under their mutex. With only the hosts cleared, the group's budget
        // would still be used up over the thirteen requests.
        std::lock_guard lock(net->rateMutex);
        net->rateLimits.hosts.clear();
        net->rateLimits.groups.clear();
    };
    // Capturing starts before the connection exists, and the inner scope closes the connection
    // before the text is read, so the log covers its whole life.
    const orvane::test::StderrCapture capture;
    {
        ServedConnection connection(*net, true);
        connection.verifyInbound();
        for (const Case& c : cases) {
            // The trace shows the numeric type, which tells the cases apart when one fails.
            SCOPED_TRACE(static_cast<int>(toByte(c.request)));
            refillRateLimit();
            connection.peer().sendFrame(toByte(c.request), c.payload);
            const auto reply = connection.peer().readFrame(5s);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->type, toByte(c.answer));
        }
        // Neither is answered; the next request shows the connection still serves.
        refillRateLimit();
        // All three frames go out before anything is read. If either of the first two drew an
        // answer, that frame would arrive ahead of the PING_ACK and fail the type check.
        connection.peer().sendFrame(toByte(MessageType::REJECT_BLOCK), "stale");
        connection.peer().sendFrame(toByte(MessageType::UTXO_SNAPSHOT_LZ4), "unasked");
        connection.peer().sendFrame(toByte(MessageType::PING), "");
        const auto reply = connection.peer().readFrame(5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, toByte(MessageType::PING_ACK));
    }
    const std::string log = capture.text();
    // The newline in the search text pins the end of the reason. The next search stops at the
    // colon, because the port after it is different from run to run.
    EXPECT_NE(log.find("Reason: stale\n"), std::string::npos);
    EXPECT_NE(log.find("[LIGHT WALLET] Ignored unsolicited snapshot from 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(log.find("Unknown msg"), std::string::npos);
}

}  // namespace
