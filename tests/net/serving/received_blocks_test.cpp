// Blocks pushed by a peer (BLOCK_DATA_LZ4) over a loopback socket: the
// refusals of a payload that cannot be unpacked, a direct extension, an
// invalid one that excludes the peer, and a drift repaired before a retry.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/utxo/UtxoRoot.h"
#include "net/wire/ChainDataWire.h"
#include "net/connections/PeerConnection.h"
#include "support/serving_fixture.h"
#include "chain/store/StoreKeys.h"
#include "testkit/ChainBuilder.h"
#include "testkit/FaultyStore.h"

namespace {

using orvane::test::hexBytes;
using orvane::test::ServingTest;
namespace wire = orvane::net;

const std::string& kKey = orvane::test::kServingPeerKey;

// Matches a whole line, not a part of one, so a log line with extra text counts as absent.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The chain stored by open(2) continued by `more` blocks.
orvane::testkit::ChainBuilder extended(int more) {
    // The builder is held by value and grown here. With `more` = 1 its tip is block 3, the next
    // one for a node opened with open(2).
    orvane::testkit::ChainBuilder chain = orvane::test::sharedChain(2);
    chain.addBlocks(more);
    return chain;
}

// Block 3 on top of open(2) with a wrong state root, mined again.
Block invalidBlockThree() {
    // The wrong root has to be in place before mining, so that the work is done on the block as it
    // will be sent.
    Block block = orvane::test::sharedChain(2).makeNextBlock();
    block.stateRoot = std::string(64, 'a');
    orvane::testkit::mineBlock(block);
    return block;
}

// Each well-formed payload starts with a 4-byte big-endian raw size. The cases get further step by
// step: no room for the prefix, a size out of range, data that does not unpack to its size, and
// last a payload that unpacks but holds no block.
TEST_F(ServingTest, UnpackableBlockPayloadsAreAnsweredWithTheirReason) {
    open(2);
    const std::string lz4OfGarbage = *wire::encodeBlockData("not a block");
    std::string shortOfAnnounced = *wire::encodeBlockData(std::string(64, 'x'));
    // Byte 3 is the low byte of the size: 64 is 00 00 00 40 in hex, and 65 turns it into 00 00 00
    // 41.
    shortOfAnnounced[3] = static_cast<char>(65);  // announces one byte more than the data gives
    // 0x01000000 is 16777216, exactly 16 MiB, and passes the size check, so its single data byte
    // fails at unpacking instead. 0x01000001 is refused for its size alone.
    const struct {
        const char* what;
        std::string payload;
        std::string answer;
    } cases[] = {
        {"3 bytes", hexBytes("000001"), "Payload too small."},
        {"announces 0 bytes", hexBytes("0000000011"), "Invalid decompressed block size."},
        {"announces 16 MiB + 1", hexBytes("0100000111"), "Invalid decompressed block size."},
        {"5 bytes claiming 16 MiB", hexBytes("0100000011"), "Decompression failed."},
        {"decompresses short", shortOfAnnounced, "Decompression failed."},
    };
    for (const auto& c : cases) {
        (void)linesOf([&] { net->handleBlockDataLz4(fd(), kKey, c.payload); });
        // The reply is read before the next payload goes in, so each answer belongs to the case
        // named in the message.
        const auto reply = answer();
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->type, toByte(MessageType::REJECT_BLOCK)) << c.what;
        EXPECT_EQ(reply->payload, c.answer) << c.what;
    }
    (void)linesOf([&] { net->handleBlockDataLz4(fd(), kKey, lz4OfGarbage); });
    const auto reply = answer();
    ASSERT_TRUE(reply);
    // rfind at position 0 is a prefix test; the text after "Error: " is left open.
    EXPECT_EQ(reply->payload.rfind("Error: ", 0), 0u) << reply->payload;
    // Blocks 0 to 2 make a size of 3, so none of the payloads added a block.
    EXPECT_EQ(node->getChainSize(), 3);
}

TEST_F(ServingTest, ABlockOnTheTipIsAccepted) {
    open(2);
    const Block next = extended(1).tip();
    const auto lines = linesOf([&] { net->handleBlockDataLz4(fd(), kKey, *wire::encodeBlockData(next.toRawData())); });
    EXPECT_TRUE(hasLine(lines, "[NETWORK BLOCK VALIDATION] Block #3 from " + kKey + " added to blockchain"));
    EXPECT_TRUE(hasLine(lines, "[NETWORK BLOCK VALIDATION] New chain size: 4 blocks"));
    EXPECT_EQ(node->getChainSize(), 4);
    // A block that is taken draws no answer, unlike the refusals above, which come back as
    // REJECT_BLOCK.
    EXPECT_TRUE(silent());
}

TEST_F(ServingTest, AnInvalidExtensionExcludesThePeerAndSkipsARepeatedRepairAtTheSameTip) {
    open(2);
    const std::string payload = *wire::encodeBlockData(invalidBlockThree().toRawData());
    const auto lines = linesOf([&] { net->handleBlockDataLz4(fd(), kKey, payload); });
    EXPECT_TRUE(hasLine(lines, "[CONSENSUS SYNC] Excluding the invalid branch advertised by " + kKey +
                                   " until that peer reconnects."));
    EXPECT_TRUE(net->isPeerBranchRejected(kKey));
    EXPECT_EQ(node->getChainSize(), 3);

    // The connection carries the excluded key, and the announcement claims height 9 against the
    // local 2. Without the exclusion it would look like a longer chain worth following.
    PeerConnection connection(fd(), kKey, "192.0.2.7", true, netSteadyNow());
    const std::string tipInfo = wire::serializeLatestBlockInfo(9, std::string(64, 'b'));
    EXPECT_TRUE(hasLine(linesOf([&] { net->handleLatestBlockInfoResponse(connection, tipInfo); }),
                        "[CONSENSUS SYNC] Ignoring height 9 from " + kKey +
                            " because this connection supplied an invalid active-tip extension."));
    // Still -1: the ignored announcement did not record height 9 for the peer.
    EXPECT_EQ(net->getPeerHeight(kKey), -1);

    // A second bad extension of the same tip finds the state already checked:
    // no UTXO-root pass runs, so a drift planted since stays unrepaired.
    {
        // The inner scope frees utxoMutex before the handler runs on this same thread, which could
        // otherwise block on a lock the test still holds.
        const std::lock_guard lock(node->utxoMutex);
        node->utxoSet.erase(node->utxoSet.begin());
    }
    // The same payload is sent again, so the tip and the fault are unchanged. A [STATE RECOVERY]
    // line would mean the repair had run a second time.
    const auto again = linesOf([&] { net->handleBlockDataLz4(fd(), kKey, payload); });
    for (const std::string& line : again) EXPECT_EQ(line.find("[STATE RECOVERY]"), std::string::npos) << line;
}

// A pushed block the local store fails to write: the peer is not excluded
// nor told its block failed validation, and once the store writes, the same
// block is accepted.
TEST_F(ServingTest, ABlockTheStoreFailsToWriteIsNoFaultOfThePeer) {
    // The test keeps a share of the control so it can arm a fault later. The opener must be set
    // before open(2), which opens the store.
    auto control = std::make_shared<orvane::testkit::FaultControl>();
    storeOpener = orvane::testkit::faultyLevelDbOpener(control);
    open(2);
    const Block next = extended(1).tip();
    // The fault is armed after open(2) and tied to the key of block 3, so the stored blocks 0 to 2
    // are untouched. It is good for one failure, which lets the second push below succeed without
    // disarming it.
    control->failKey(orvane::testkit::StoreCall::Write, StoreKeys::block(3), "IO error: No space left on device", 1);
    const std::string payload = *wire::encodeBlockData(next.toRawData());
    const auto lines = linesOf([&] { net->handleBlockDataLz4(fd(), kKey, payload); });
    EXPECT_TRUE(hasLine(lines, "[NETWORK BLOCK VALIDATION] [FAIL] Block #3 from " + kKey +
                                   " was not stored: the local store failed the write; the peer is not blamed."));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("failed validation"), std::string::npos) << line;
        EXPECT_EQ(line.find("Excluding"), std::string::npos) << line;
    }
    EXPECT_FALSE(net->isPeerBranchRejected(kKey));
    EXPECT_EQ(node->getChainSize(), 3);

    (void)linesOf([&] { net->handleBlockDataLz4(fd(), kKey, payload); });
    // The same bytes are accepted now, so the failed write left nothing behind that would refuse
    // the block or its sender.
    EXPECT_EQ(node->getChainSize(), 4);
    EXPECT_FALSE(net->isPeerBranchRejected(kKey));
}

TEST_F(ServingTest, APlantedDriftIsRepairedAndTheBlockRetriedOnce) {
    open(2);
    {
        const std::lock_guard lock(node->utxoMutex);
        // One output missing from memory makes the state disagree with the chain, so a valid block
        // 3 cannot match its state root until the set is repaired. No earlier check of this tip
        // exists here, so the repair is not skipped as in the invalid-extension test.
        node->utxoSet.erase(node->utxoSet.begin());
    }
    const Block next = extended(1).tip();
    const auto lines = linesOf([&] { net->handleBlockDataLz4(fd(), kKey, *wire::encodeBlockData(next.toRawData())); });
    EXPECT_TRUE(hasLine(lines, "[STATE RECOVERY] Retrying announced block #3 after automatic active-state repair."));
    EXPECT_TRUE(hasLine(lines, "[NETWORK BLOCK VALIDATION] [OK] BLOCK ACCEPTED successfully"));
    EXPECT_EQ(node->getChainSize(), 4);
    // The first attempt failed because of local state, so the peer must not be excluded for it.
    EXPECT_FALSE(net->isPeerBranchRejected(kKey));
}

}  // namespace
