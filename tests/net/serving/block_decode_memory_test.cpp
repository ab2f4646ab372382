// How much heap a block a peer pushes costs while the node decodes it: one
// BLOCK_DATA_LZ4 of about 64 KB unpacks to a 16 MB block whose transactions
// hold 1000 empty inputs and 1000 empty witnesses each, objects many times
// their bytes. This program replaces the global operator new with one that
// counts the bytes held by the thread under measure, so every check is a
// count of bytes against what the inbound budget charged.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/ParsedBlockCost.h"
#include "net/OrvaneNode.h"
#include "net/io/InboundBudget.h"
#include "net/wire/ChainDataWire.h"
#include "support/StderrCapture.h"
#include "support/counting_heap.h"
#include "chain/utxo/UtxoRoot.h"
#include "net/wire/LightClientWire.h"
#include "support/net_node_fixture.h"
#include "support/serving_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::stderrOf;
using orvane::test::heap::peakHeapOf;
using orvane::net::inboundPayloadReserved;

constexpr int64_t kMiB = 1048576;


// Block 1 on the genesis block whose transactions after the coinbase each
// spend 1000 empty inputs with 1000 empty witnesses: 16 bytes of encoding
// for 128 bytes of objects. Mined under the proof-of-work seam, or not.
std::string emptyInputsBlock(int transactions, bool mined) {
    const orvane::testkit::ChainBuilder chain;
    Block block = chain.makeNextBlock();
    Transaction junk;
    junk.timestamp = 1789400000;
    junk.inputs.resize(Transaction::HARDCORE_MAX_TX_INPUTS);
    junk.witnesses.resize(Transaction::HARDCORE_MAX_TX_WITNESSES);
    for (int i = 0; i < transactions; ++i) block.transactions.push_back(junk);
    block.hash = std::string(64, 'f');
    if (mined) orvane::testkit::mineBlock(block);
    return block.toRawData();
}

std::string blockFrame(const std::string& raw) {
    return orvane::net::prefixRawSize(static_cast<uint32_t>(raw.size()), *orvane::net::compressLz4(raw));
}

std::string batchFrame(const std::vector<std::string>& raws) {
    orvane::net::BlockContainerBuilder container;
    for (const std::string& raw : raws) EXPECT_TRUE(container.append(raw));
    return *orvane::net::wrapContainer(container.finish());
}

using BlockDecodeMemoryTest = orvane::test::NetNodeTest;

// The peak heap of one frame stays within what the budget charged for it:
// the unpacked bytes, and the objects the decoder charged before making them.
TEST_F(BlockDecodeMemoryTest, APushedBlockCostsNoMoreThanTheBudgetCharged) {
    struct Case {
        const char* name;
        bool mined;
        bool batch;
        const char* line;  // what the node says of it
    };
    const Case cases[] = {
        {"a header without proof of work", false, false, "refused before its transactions"},
        {"a mined header over junk transactions", true, false, "ATTACK_DETECTED: decoded block objects exceed"},
        {"the same in a batch", true, true, "ATTACK_DETECTED: decoded block objects exceed"},
        {"an unmined header in a batch", false, true, "refused before its transactions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string raw = emptyInputsBlock(1025, c.mined);
        ASSERT_GT(raw.size(), 16000000u);
        const std::string frame = c.batch ? batchFrame({raw}) : blockFrame(raw);
        ASSERT_LT(frame.size(), 100000u);
        std::string log;
        const int64_t peak = peakHeapOf([&] {
            log = stderrOf([&] {
                if (c.batch) {
                    net->handleBlocksDataLz4(-1, "192.0.2.7:9999", frame);
                } else {
                    net->handleBlockDataLz4(-1, "192.0.2.7:9999", frame);
                }
            });
        });
        EXPECT_NE(log.find(c.line), std::string::npos) << log.substr(0, 4000);
        EXPECT_EQ(inboundPayloadReserved(), 0u) << "the decoding kept room after the message";
        // At most the unpacked bytes (the container's prefix included) and the objects' ceiling.
        const int64_t charged = static_cast<int64_t>(raw.size() + 8 + (c.mined ? parsedCostCeiling(raw.size()) : 0));
        EXPECT_LE(peak, charged + 2 * kMiB) << "peak heap " << peak << " for a frame of " << frame.size();
        EXPECT_LE(peak, 4 * static_cast<int64_t>(raw.size())) << "more than a small multiple of the block";
        std::cout << "[ block decode ] " << c.name << ": wire " << frame.size() << " B, unpacked " << raw.size()
                  << " B, charged at most " << charged << " B, peak heap " << peak << " B\n";
    }
}

// What the decoder charges is what it allocates: a block of real signed
// transactions, many inputs and outputs, decodes within its ceiling, and the
// charge matches the counted heap of its objects.
TEST(BlockDecodeCost, TheChargeIsWhatTheObjectsHold) {
    using orvane::testkit::Coin;
    orvane::testkit::SpendPlan plan;
    for (int i = 0; i < 400; ++i) plan.coins.push_back(orvane::testkit::coinOf(0, 'a', i, 2000000, 1));
    for (int i = 0; i < 600; ++i) plan.outputs.emplace_back(1000000, orvane::testkit::addressOf(1));
    const Transaction spend = orvane::testkit::signSpend(plan);

    const orvane::testkit::ChainBuilder chain;
    Block block = chain.makeNextBlock();
    Transaction& coinbase = block.transactions.front();
    const int64_t reward = coinbase.outputs.front().amount;
    coinbase.outputs.assign(1000, TransactionOutput(reward / 1000, orvane::testkit::addressOf(2)));
    coinbase.id = coinbase.calculateId();
    for (int i = 0; i < 20; ++i) block.transactions.push_back(spend);
    const std::string raw = block.toRawData();

    ParsedBlockCost cost(parsedCostCeiling(raw.size()), [](uint64_t) { return true; });
    Block decoded;
    const int64_t peak = peakHeapOf([&] { decoded = Block::fromRawData(raw, cost); });
    EXPECT_EQ(decoded, block);
    EXPECT_LE(cost.charged(), parsedCostCeiling(raw.size()));
    EXPECT_LT(cost.charged(), 2 * raw.size()) << "a valid block came near its ceiling";
    // The decoder's own temporaries and the Block record are not charged; every part is.
    EXPECT_GE(static_cast<int64_t>(cost.charged()), peak - 64 * 1024) << "an allocation went uncharged";
    EXPECT_LE(static_cast<int64_t>(cost.charged()), peak + 64 * 1024) << "a charge matches no allocation";
    std::cout << "[ block decode ] signed block of " << raw.size() << " B: charged " << cost.charged()
              << " B, peak heap " << peak << " B\n";

    // Granted room is taken in steps and a refused step stops the decoding.
    uint64_t granted = 0;
    ParsedBlockCost tight(parsedCostCeiling(raw.size()), [&granted](uint64_t more) {
        if (granted + more > 1048576) return false;
        granted += more;
        return true;
    });
    EXPECT_THROW((void)Block::fromRawData(raw, tight), ParsedCostRefused);
    EXPECT_LE(tight.charged(), granted);
}

// Genesis and twelve blocks whose coinbases each pay 1000 addresses: blocks
// of about 50 KB whose objects hold more than their bytes.
std::vector<Block> wideChain() {
    orvane::testkit::ChainBuilder built;
    std::mt19937 rng(45);
    for (int i = 0; i < 12; ++i) {
        Block block = built.makeNextBlock();
        Transaction& coinbase = block.transactions.front();
        const int64_t reward = coinbase.outputs.front().amount;
        coinbase.outputs.clear();
        for (int out = 0; out < 1000; ++out) {
            std::string address(40, '0');
            for (char& c : address) c = "0123456789abcdef"[rng() % 16];
            coinbase.outputs.emplace_back(reward / 1000, address);
        }
        coinbase.id = coinbase.calculateId();
        block.finalizeMerkleRoot();
        UTXOSet after = built.utxoSet();
        orvane::testkit::applyCoinbase(block, after);
        block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
        orvane::testkit::mineBlock(block);
        built.append(block);
    }
    return built.blocks();
}

using HeaderAnswerMemoryTest = orvane::test::ServingTest;

// A header answer reads the stored blocks without building their
// transactions: its heap stays near one stored block, not its objects.
TEST_F(HeaderAnswerMemoryTest, AHeaderAnswerBuildsNoTransactions) {
    const std::vector<Block> chain = wideChain();
    openOn(chain);
    size_t largest = 0;
    for (const Block& block : chain) largest = std::max(largest, block.toRawData().size());
    ASSERT_GT(largest, 40000u);
    const orvane::test::StderrCapture quiet;
    const int64_t peak = peakHeapOf(
        [&] { net->handleGetHeaders(fd(), "203.0.113.5:9999", orvane::net::encodeHeadersRequest(0, 13)); });
    const auto reply = peer.readFrame(std::chrono::seconds(5));
    ASSERT_TRUE(reply && reply->type == toByte(MessageType::HEADERS));
    std::cout << "[ header answer ] 13 headers over blocks of up to " << largest << " B: answer "
              << reply->payload.size() << " B, peak heap " << peak << " B\n";
    EXPECT_LE(peak, static_cast<int64_t>(2 * largest + reply->payload.size()) + 16384)
        << "the answer built the blocks' transactions";
}

}  // namespace
