// Block batches from a peer (BLOCKS_DATA_LZ4): the containers dropped
// before import, entry-by-entry import, the next request and the batch size.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ByteIO.h"
#include "net/wire/ChainDataWire.h"
#include "support/node_access.h"
#include "support/serving_fixture.h"
#include "support/virtual_net_clock.h"
#include "chain/store/StoreKeys.h"
#include "testkit/ChainBuilder.h"
#include "testkit/FaultyStore.h"

namespace {

using orvane::test::hexBytes;
using orvane::test::LoopbackPair;
using orvane::test::makeLoopbackPair;
using orvane::test::RawPeer;
using orvane::test::ServingTest;
namespace wire = orvane::net;
using namespace std::chrono_literals;

const std::string& kKey = orvane::test::kServingPeerKey;

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A container of the given entries, each as raw bytes.
std::string containerOf(const std::vector<std::string>& entries) {
    std::string bytes;
    const auto put = [&](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>(value >> shift));
    };
    put(static_cast<uint32_t>(entries.size()));
    for (const std::string& entry : entries) {
        put(static_cast<uint32_t>(entry.size()));
        bytes += entry;
    }
    return bytes;
}

// `size` bytes that LZ4 cannot shrink and no block decoder accepts; each seed gives others.
std::string noise(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string batchOf(const std::vector<Block>& blocks) {
    std::vector<std::string> raw;
    for (const Block& block : blocks) raw.push_back(block.toRawData());
    return *wire::wrapContainer(containerOf(raw));
}

class BatchImportTest : public ServingTest {
protected:
    void openAt(int blocks) {
        open(blocks);
        ASSERT_TRUE(orvane::test::registerTestConnection(*net, kKey, fd()));
    }
    std::vector<std::string> importBatch(const std::string& payload) {
        return linesOf([&] { net->handleBlocksDataLz4(fd(), kKey, payload); });
    }
};

TEST_F(BatchImportTest, MalformedContainersAreDroppedWithTheirLine) {
    openAt(2);
    std::string count257 = std::string("\x00\x00\x01\x01", 4) + std::string(8, '\0');
    const struct {
        const char* what;
        std::string payload;
        std::string line;
    } cases[] = {
        {"3 bytes", hexBytes("000004"), "[ERROR handleClient] BLOCKS_DATA_LZ4 too small from " + kKey},
        {"size 3", hexBytes("0000000311"), "[SECURITY SYNC] Invalid decompressed batch size from " + kKey + "."},
        {"size 32 MiB + 1", hexBytes("0200000111"), "[SECURITY SYNC] Invalid decompressed batch size from " + kKey + "."},
        {"bad LZ4", hexBytes("0000000811"), "[LZ4] Decompression failed from " + kKey},
        {"count 257", *wire::wrapContainer(count257), "[SECURITY SYNC] Invalid block count in batch."},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(hasLine(importBatch(c.payload), c.line)) << c.what;
        EXPECT_TRUE(silent()) << c.what;
    }
    EXPECT_EQ(node->getChainSize(), 3);
}

TEST_F(BatchImportTest, AnEmptyBatchResetsTheSizeAndBacksOffTwoSeconds) {
    openAt(2);
    orvane::test::VirtualNetClock clock;
    const NetTime before = clock.now();
    net->syncStates[kKey].batchSize = 200;
    const auto lines = importBatch(*wire::wrapContainer(containerOf({})));
    EXPECT_TRUE(hasLine(lines, "[SYNC STALL] Resetting batch size to 64 and backing off..."));
    EXPECT_EQ(net->batchSizeFor(kKey), 64);
    EXPECT_EQ(clock.now() - before, 2s);
}

TEST_F(BatchImportTest, ABadEntrySkipsOnlyItselfAndATruncatedOneEndsTheImport) {
    openAt(2);
    orvane::testkit::ChainBuilder chain = orvane::test::sharedChain(2);
    const Block three = chain.addBlock();
    const Block four = chain.addBlock();
    const Block five = chain.addBlock();
    std::string container = containerOf({three.toRawData(), "garbage", four.toRawData(), five.toRawData()});
    container.resize(container.size() - 1);  // the last entry runs past the end
    const auto lines = importBatch(*wire::wrapContainer(container));
    EXPECT_TRUE(hasLine(lines, "[SECURITY SYNC] Invalid raw block size in batch."));
    EXPECT_EQ(node->getChainSize(), 5) << "blocks 3 and 4 are kept";
}

TEST_F(BatchImportTest, AnInvalidExtensionStopsTheBatchAndExcludesThePeer) {
    openAt(2);
    Block bad = orvane::test::sharedChain(2).makeNextBlock();
    bad.stateRoot = std::string(64, 'a');
    orvane::testkit::mineBlock(bad);
    const auto lines = importBatch(batchOf({bad}));
    EXPECT_TRUE(hasLine(lines, "[CONSENSUS SYNC] Local verified tip remains #2; invalid peer height is not a mining barrier."));
    EXPECT_TRUE(net->isPeerBranchRejected(kKey));
    EXPECT_EQ(node->getChainSize(), 3);
}

// A block the local store fails to write is no fault of the peer that sent
// it: the peer is neither excluded nor named as the sender of an invalid
// block, the batch stops there (the rest would only be parked behind the
// missing block), the block is asked for again, and once the store writes,
// the same batch brings the chain up.
TEST_F(BatchImportTest, AStoreThatFailsAWriteIsNoFaultOfThePeerAndTheBlockIsAskedForAgain) {
    auto control = std::make_shared<orvane::testkit::FaultControl>();
    storeOpener = orvane::testkit::faultyLevelDbOpener(control);
    openAt(2);
    orvane::test::VirtualNetClock clock;
    net->notePeerHeight(kKey, 4);
    orvane::testkit::ChainBuilder chain = orvane::test::sharedChain(2);
    const Block three = chain.addBlock();
    const Block four = chain.addBlock();
    control->failKey(orvane::testkit::StoreCall::Write, StoreKeys::block(3),
                     "IO error: 000005.log: No space left on device", 1);

    const auto lines = importBatch(batchOf({three, four}));
    EXPECT_TRUE(hasLine(lines, "[SYNC] Block #3 from " + kKey +
                                   " was not stored: the local store failed the write; the peer is not blamed and the "
                                   "block is asked for again."));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("invalid"), std::string::npos) << line;
        EXPECT_EQ(line.find("Excluding"), std::string::npos) << line;
    }
    EXPECT_FALSE(net->isPeerBranchRejected(kKey));
    EXPECT_FALSE(node->hasOrphanBlock(four.hash)) << "block 4 was parked behind the block that was not stored";
    EXPECT_EQ(node->getChainSize(), 3);
    const auto request = answer();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, toByte(MessageType::GET_BLOCKS_FROM_INDEX));
    EXPECT_EQ(request->payload.substr(0, 4), hexBytes("00000003"));

    (void)importBatch(batchOf({three, four}));
    EXPECT_EQ(node->getChainSize(), 5);
    EXPECT_EQ(node->latestBlock.hash, four.hash);
}

TEST_F(BatchImportTest, StoredBlocksClearTheStallCountAndTheNextBatchStartsAtTheChainSize) {
    openAt(4);
    net->notePeerHeight(kKey, 9);
    net->syncStates[kKey].noProgressBatches = 3;
    const std::vector<Block> stored(blocks().begin() + 1, blocks().end());
    (void)importBatch(batchOf(stored));
    EXPECT_EQ(net->syncStates[kKey].noProgressBatches, 0);
    const auto request = answer();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, toByte(MessageType::GET_BLOCKS_FROM_INDEX));
    EXPECT_EQ(request->payload.substr(0, 4), hexBytes("00000005"));
    EXPECT_EQ(net->batchSizeFor(kKey), 112) << "a duplicate batch of small blocks still grows the size";
}

// A competing branch of the peer's that leaves the stored chain after block
// 2 and, at heights 3 and 4, weighs no more than it: its blocks stay orphans.
TEST_F(BatchImportTest, OrphansOfABranchBeingDownloadedResumePastTheHighestOrCompleteIt) {
    openAt(4);
    orvane::testkit::ChainBuilder branch = orvane::test::sharedChain(4).branchAt(2, {.tag = "peer branch"});
    branch.addBlocks(2);
    const std::string batch = batchOf({branch.blocks()[3], branch.blocks()[4]});
    const struct {
        const char* what;
        int32_t peerHeight;
        int32_t recordedNext;
        std::string line;
        int32_t next;                   // the record's next download index afterwards
        std::optional<int32_t> resume;  // the batch asked for next; none: a tip probe
    } cases[] = {
        {"the branch goes on past the batch", 8, 3,
         "[FORK SYNC] Competing branch from " + kKey +
             " made no direct progress. Downloading its validated suffix from block 5 (local=4, peer=8).",
         5, 5},
        {"a record ahead of the batch is kept", 8, 7,
         "[FORK SYNC] Competing branch from " + kKey +
             " made no direct progress. Downloading its validated suffix from block 7 (local=4, peer=8).",
         7, 7},
        {"the batch reaches the peer's tip", 4, 3,
         "[FORK SYNC] Complete candidate branch from " + kKey +
             " is available. Keeping the branch selected by validated cumulative PoWOrV work.",
         5, std::nullopt},
    };
    for (const auto& c : cases) {
        net->notePeerHeight(kKey, c.peerHeight);
        {
            const std::lock_guard lock(net->syncMutex);
            OrvaneNode::SyncState& state = net->syncStates[kKey];
            state = {};
            state.branchTip = c.peerHeight;
            state.commonAncestor = 2;
            state.nextDownloadIndex = c.recordedNext;
            state.noProgressBatches = 1;
        }
        const auto lines = importBatch(batch);
        EXPECT_TRUE(hasLine(lines, c.line)) << c.what;
        EXPECT_EQ(node->latestBlock.hash, blocks().back().hash) << c.what << ": the lighter branch stays aside";
        {
            const std::lock_guard lock(net->syncMutex);
            const OrvaneNode::SyncState& state = net->syncStates[kKey];
            EXPECT_EQ(state.nextDownloadIndex, c.next) << c.what;
            EXPECT_EQ(state.commonAncestor, 2) << c.what;
            EXPECT_EQ(state.noProgressBatches, 2) << c.what;
            EXPECT_FALSE(state.requestInFlight && !c.resume) << c.what;
        }
        const auto frame = answer();
        ASSERT_TRUE(frame) << c.what;
        if (c.resume) {
            EXPECT_EQ(frame->type, toByte(MessageType::GET_BLOCKS_FROM_INDEX)) << c.what;
            EXPECT_EQ(wire::parseBlockRangeRequest(frame->payload)->start, *c.resume) << c.what;
        } else {
            EXPECT_EQ(frame->type, toByte(MessageType::GET_LATEST_BLOCK_INFO)) << c.what;
            EXPECT_TRUE(frame->payload.empty()) << c.what;
        }
        net->removePeerHeight(kKey);
    }
}

// The batch size follows the bytes per entry of the container, not per block
// the chain took: four entries of 60,000 bytes that do not even decode (no
// block added) still read as small blocks and grow it; read as one block of
// 240,000 bytes they would hold it near 64.
TEST_F(BatchImportTest, TheBatchSizeCountsTheContainersEntriesNotTheBlocksAdded) {
    openAt(2);
    const std::vector<std::string> entries = {noise(60000, 1), noise(60000, 2), noise(60000, 3), noise(60000, 4)};
    const std::string payload = *wire::wrapContainer(containerOf(entries));
    ASSERT_GT(payload.size(), 4u * 60000u);
    (void)importBatch(payload);
    EXPECT_EQ(node->getChainSize(), 3);
    EXPECT_EQ(net->batchSizeFor(kKey), 112);
}

TEST_F(BatchImportTest, SmallBlocksGrowTheBatchByQuarters) {
    openAt(2);
    orvane::testkit::ChainBuilder chain = orvane::test::sharedChain(2);
    std::vector<int> sizes;
    for (int batch = 0; batch < 2; ++batch) {
        (void)importBatch(batchOf({chain.addBlock()}));
        sizes.push_back(net->batchSizeFor(kKey));
    }
    EXPECT_EQ(sizes, (std::vector<int>{112, 148}));
    EXPECT_EQ(node->getChainSize(), 5);
}

// Batches of one large junk entry read as huge blocks and shrink the batches
// asked of the peer that sent them, and of no other peer.
TEST_F(BatchImportTest, OnePeersBatchesShrinkOnlyTheBatchesAskedOfThatPeer) {
    openAt(2);
    const LoopbackPair other = makeLoopbackPair();
    const std::string otherKey = "192.0.2.8:9999";
    ASSERT_TRUE(orvane::test::registerTestConnection(*net, otherKey, other.near.fd()));
    const std::string junk = *wire::wrapContainer(containerOf({noise(1 << 20, 5)}));
    for (int batch = 0; batch < 8; ++batch) (void)importBatch(junk);
    EXPECT_LT(net->batchSizeFor(kKey), 32) << "the sender's own batches follow its block size";

    (void)linesOf([&] { EXPECT_TRUE(net->requestBlocksFromIndex(otherKey, 3)); });
    const auto request = RawPeer(other.far.fd()).readFrame(2s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->type, toByte(MessageType::GET_BLOCKS_FROM_INDEX));
    EXPECT_EQ(request->payload, wire::encodeBlockRangeRequest(3, 64));
}

}  // namespace
