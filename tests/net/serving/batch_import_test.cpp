// Block batches from a peer (BLOCKS_DATA_LZ4): the containers dropped
// before import, entry-by-entry import, the next request and the batch size.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ByteIO.h"
#include "net/ChainDataWire.h"
#include "support/node_access.h"
#include "support/serving_fixture.h"
#include "support/virtual_net_clock.h"
#include "testkit/ChainBuilder.h"

namespace {

using orvane::test::hexBytes;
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
    net->adaptiveBatchSize = 200;
    const auto lines = importBatch(*wire::wrapContainer(containerOf({})));
    EXPECT_TRUE(hasLine(lines, "[SYNC STALL] Resetting batch size to 64 and backing off..."));
    EXPECT_EQ(net->adaptiveBatchSize.load(), 64);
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
    EXPECT_EQ(net->adaptiveBatchSize.load(), 112) << "a duplicate batch of small blocks still grows the size";
}

TEST_F(BatchImportTest, SmallBlocksGrowTheBatchByQuarters) {
    openAt(2);
    orvane::testkit::ChainBuilder chain = orvane::test::sharedChain(2);
    std::vector<int> sizes;
    for (int batch = 0; batch < 2; ++batch) {
        (void)importBatch(batchOf({chain.addBlock()}));
        sizes.push_back(net->adaptiveBatchSize.load());
    }
    EXPECT_EQ(sizes, (std::vector<int>{112, 148}));
    EXPECT_EQ(node->getChainSize(), 5);
}

}  // namespace
