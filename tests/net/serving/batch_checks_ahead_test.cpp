// A batch of signed blocks whose block k carries a spoiled signature,
// imported by a node whose check pool starts the checks of the blocks ahead
// of the one it imports, against the same batch imported with no worker
// (every check made in order on the importing thread): the same lines, the
// same refused spend, the same tip; the blocks after k are neither
// connected nor parked, and the peer is excluded either way. With k = 0
// the whole look-ahead is withdrawn at once; with k last it ran to the end.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/SignatureCheckPool.h"
#include "net/wire/ChainDataWire.h"
#include "support/node_access.h"
#include "support/serving_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::ServingTest;
using orvane::testkit::ChainBuilder;
namespace wire = orvane::net;

const std::string& kKey = orvane::test::kServingPeerKey;

constexpr int kBatchBlocks = 6;
constexpr int kSpendsPerBlock = 2;
constexpr int64_t kFee = 2000000;

// Genesis, the blocks that mature the first coinbase (paid to identity 0),
// and a block that splits it into change coins for the batch's spends.
struct SignedFixture {
    ChainBuilder base;
    std::vector<Transaction> spends;  // kBatchBlocks * kSpendsPerBlock, each its own coin
};

const SignedFixture& fixture() {
    static const SignedFixture made = [] {
        const std::string owner = orvane::testkit::addressOf(0);
        SignedFixture f{ChainBuilder({.minerAddress = owner, .spacing = Block::TARGET_BLOCK_TIME_SECONDS, .tag = ""}),
                        {}};
        f.base.addBlocks(Block::COINBASE_MATURITY + 1);
        const Transaction& coinbase = f.base.blocks()[1].transactions.front();
        const UTXOPointer paid{coinbase.id, 0};
        const orvane::testkit::Coin coin{paid, f.base.utxoSet().at(paid), &orvane::testkit::fixtureWallet(0)};
        constexpr int coins = kBatchBlocks * kSpendsPerBlock;
        const int64_t share = (coin.info.amount - kFee) / coins;
        const Transaction split = orvane::testkit::signSpend(
            {.coins = {coin},
             .outputs = std::vector<TransactionOutput>(coins, TransactionOutput{share, owner}),
             .timestamp = f.base.tip().timestamp,
             .message = "split"});
        f.base.addBlockSpending({split});
        for (int32_t i = 0; i < coins; ++i) {
            const UTXOPointer outpoint{split.id, i};
            const orvane::testkit::Coin change{outpoint, f.base.utxoSet().at(outpoint),
                                               &orvane::testkit::fixtureWallet(0)};
            f.spends.push_back(orvane::testkit::signSpend({.coins = {change},
                                                           .outputs = {{share - kFee, owner}},
                                                           .timestamp = f.base.tip().timestamp,
                                                           .message = "spend " + std::to_string(i)}));
        }
        return f;
    }();
    return made;
}

// The batch's blocks on top of the base, the second spend of block `bad`
// carrying a spoiled SPHINCS+ signature (every block mined and rooted as if
// it were valid); the spoiled spend is returned through `spoiled`.
std::vector<Block> batchWithBadBlock(int bad, Transaction& spoiled) {
    ChainBuilder chain = fixture().base;
    std::vector<Block> blocks;
    for (int b = 0; b < kBatchBlocks; ++b) {
        std::vector<Transaction> spends(fixture().spends.begin() + b * kSpendsPerBlock,
                                        fixture().spends.begin() + (b + 1) * kSpendsPerBlock);
        if (b == bad) {
            spends[1].witnesses[0].pqSignature[1000] ^= 0x01;
            orvane::testkit::refreshId(spends[1]);
            spoiled = spends[1];
        }
        blocks.push_back(chain.addBlockSpending(spends));
    }
    return blocks;
}

std::string batchOf(const std::vector<Block>& blocks) {
    std::string container;
    const auto put = [&](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) container.push_back(static_cast<char>(value >> shift));
    };
    put(static_cast<uint32_t>(blocks.size()));
    for (const Block& block : blocks) {
        const std::string raw = block.toRawData();
        put(static_cast<uint32_t>(raw.size()));
        container += raw;
    }
    return *wire::wrapContainer(container);
}

// The lines without the time stamps that some of them carry, and without
// the lines the process-wide debug log writes when it first opens its file
// (in whichever import first gets there).
std::vector<std::string> comparable(const std::vector<std::string>& lines) {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?\])");
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        if (line.rfind("[DEBUG LOG] ", 0) == 0) continue;
        out.push_back(std::regex_replace(line, stamp, "[time]"));
    }
    return out;
}

struct Import {
    std::vector<std::string> lines;
    int32_t chainSize = 0;
    std::string tip;
    bool peerExcluded = false;
    std::vector<bool> parked;  // per block of the batch
};

class BatchChecksAheadTest : public ServingTest {
protected:
    // A fresh node on the base chain, its pool held to `workers`, imports the batch.
    Import importOnFreshNode(const std::vector<Block>& batch, unsigned workers) {
        {
            const orvane::test::StderrCapture quiet;
            net.reset();
            node.reset();
        }
        std::filesystem::remove_all(home.path() / "orvane");
        openOn(fixture().base.blocks());
        EXPECT_TRUE(orvane::test::registerTestConnection(*net, kKey, fd()));
        node->signatureCheckPool = std::make_unique<SignatureCheckPool>(workers);
        Import result;
        result.lines = comparable(linesOf([&] { net->handleBlocksDataLz4(fd(), kKey, batchOf(batch)); }));
        result.chainSize = node->getChainSize();
        result.tip = node->getLastBlock().hash;
        result.peerExcluded = net->isPeerBranchRejected(kKey);
        for (const Block& block : batch) result.parked.push_back(node->hasOrphanBlock(block.hash));
        return result;
    }
};

TEST_F(BatchChecksAheadTest, ABadSignatureInBlockKStopsTheBatchThereAsWithNoWorkers) {
    const int32_t baseSize = fixture().base.height() + 1;
    for (const int bad : {0, 2, kBatchBlocks - 1}) {
        SCOPED_TRACE(testing::Message() << "bad block " << bad);
        Transaction spoiled;
        const std::vector<Block> batch = batchWithBadBlock(bad, spoiled);

        const Import serial = importOnFreshNode(batch, 0);
        EXPECT_EQ(serial.chainSize, baseSize + bad) << "the blocks before the bad one are connected";
        EXPECT_EQ(serial.tip, bad == 0 ? fixture().base.tip().hash : batch[bad - 1].hash);
        EXPECT_TRUE(serial.peerExcluded);
        EXPECT_EQ(serial.parked, std::vector<bool>(kBatchBlocks, false));
        const std::string refusal = "[VALIDATION] [X] FAILED: Transaction " + spoiled.id.substr(0, 8) + " is invalid.";
        EXPECT_EQ(std::count(serial.lines.begin(), serial.lines.end(), refusal), 1);
        EXPECT_EQ(std::count(serial.lines.begin(), serial.lines.end(),
                             "[CONSENSUS SYNC] Peer " + kKey + " supplied an invalid direct extension at block #" +
                                 std::to_string(batch[bad].index) +
                                 "; stopping this batch and excluding its advertised height until reconnect."),
                  1);

        for (const unsigned workers : {1U, 4U}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            const Import ahead = importOnFreshNode(batch, workers);
            EXPECT_EQ(ahead.lines, serial.lines);
            EXPECT_EQ(ahead.chainSize, serial.chainSize);
            EXPECT_EQ(ahead.tip, serial.tip);
            EXPECT_EQ(ahead.peerExcluded, serial.peerExcluded);
            EXPECT_EQ(ahead.parked, serial.parked);
        }
    }
}

}  // namespace
