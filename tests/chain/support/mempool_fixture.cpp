/*
 * Sets up node state and transactions for the mempool tests by writing straight into the node's
 * members where real mining or signing would be too slow or beside the point. A test usually
 * starts from installBase, fills the pool through admit, which runs the node's own admission, or
 * through stuffPool, which bypasses it, and moves the tip on with acceptBlockStandIn. The
 * functions that change the chain state take chainMutex before utxoMutex; keep that order, since
 * opposite orders in two threads can deadlock.
 */
#include "mempool_fixture.h"

#include <mutex>
#include <sstream>

#include "chain/utxo/UtxoRoot.h"
#include "support/StderrCapture.h"
#include "testkit/ChainBuilder.h"

namespace orvane::test {
namespace {

// A canonical 64-hex stand-in hash for the block at `height`.
std::string standInHash(int32_t height) {
    std::string digits = std::to_string(height);
    // Pads on the left with 'b', itself a hex digit: height 1000 gives sixty 'b's and then "1000".
    // A negative height would bring in a minus sign, and installBase also asks for height - 1, so
    // its height must be at least 1.
    return std::string(64 - digits.size(), 'b') + digits;
}

std::string withoutDebugLine(const std::string& text) {
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 can match only at the start of the line, so this tests for a
        // prefix.
        if (line.rfind("[DEBUG addPendingTransaction] ", 0) != 0) kept += line + "\n";
    }
    return kept;
}

}  // namespace

Transaction cheapSpend(const std::vector<UTXOPointer>& inputs, const std::vector<TransactionOutput>& outputs,
                       const std::string& message) {
    Transaction tx;
    tx.timestamp = 1789400000;
    tx.message = message;
    tx.outputs = outputs;
    for (const UTXOPointer& input : inputs) tx.inputs.push_back({input.txid, input.outputIndex, 0});
    tx.witnesses.emplace_back();
    // The id comes last because it is calculated from the filled-in transaction. The timestamp is
    // fixed, so the message is what tells two otherwise equal spends apart.
    tx.id = tx.calculateId();
    return tx;
}

std::vector<Transaction> cheapChain(const UTXOPointer& start, const std::string& owner, int count, int64_t amount) {
    std::vector<Transaction> chain;
    UTXOPointer spend = start;
    for (int i = 0; i < count; ++i) {
        chain.push_back(cheapSpend({spend}, {{owner, amount}}, "link " + std::to_string(i)));
        // The next link needs this one's finished id, so the chain can only be built front to
        // back.
        spend = UTXOPointer{chain.back().id, 0};
    }
    return chain;
}

Transaction cheapBulky(int inputs, char tag) {
    std::vector<UTXOPointer> spent;
    for (int i = 0; i < inputs; ++i) spent.push_back({std::string(64, tag), i});
    Transaction tx = cheapSpend(spent, {{testkit::addressOf(1), 1000000}});
    tx.witnesses.assign(spent.size(), TransactionWitness{});
    for (size_t i = 0; i < spent.size(); ++i) {
        tx.inputs[i].witnessIndex = static_cast<uint16_t>(i);
        tx.witnesses[i].pqSignature.assign(Transaction::HARDCORE_MAX_PQ_SIG_LEN, 0x5a);
    }
    // The inputs and witnesses were changed after cheapSpend set the id, so it is calculated
    // again.
    tx.id = tx.calculateId();
    return tx;
}

Transaction signedPayment(const testkit::Coin& coin, const std::string& message) {
    testkit::SpendPlan plan;
    plan.coins = {coin};
    // A coin of 5000000 pays 1000000 and returns 2900000, which leaves the fee of 1100000. The
    // coin must hold more than 2100000 for the change to be positive.
    plan.outputs = {{testkit::addressOf(1), 1000000}, {testkit::addressOf(0), coin.info.amount - 2100000}};
    plan.message = message;
    return testkit::signSpend(plan);
}

void MempoolFixture::SetUp() {
    node = openNodeQuietly();
    node->setNetworkNode(&network);
}

void MempoolFixture::TearDown() {
    // The network member is declared after the node and so is destroyed before it; detaching here
    // keeps the node from holding a dangling pointer.
    if (node) node->setNetworkNode(nullptr);
}

void MempoolFixture::reopenNode() {
    node->setNetworkNode(nullptr);
    node.reset();  // the store allows one owner at a time
    node = openNodeQuietly();
    node->setNetworkNode(&network);
}

void MempoolFixture::installBase(const UTXOSet& set, int32_t height) {
    const std::lock_guard chainLock(node->chainMutex);
    const std::lock_guard utxoLock(node->utxoMutex);
    Block tip(height, 1789000000 + height, "", standInHash(height - 1));
    tip.hash = standInHash(height);
    tip.stateRoot = UtxoRoot::calculateUtxoRoot(set);
    node->latestBlock = tip;
    node->utxoSet = set;
}

Block MempoolFixture::acceptBlockStandIn() {
    const std::lock_guard chainLock(node->chainMutex);
    const std::lock_guard utxoLock(node->utxoMutex);
    const Block& parent = node->latestBlock;
    Block block(parent.index + 1, parent.timestamp + Block::TARGET_BLOCK_TIME_SECONDS, "", parent.hash);
    Transaction coinbase;
    coinbase.timestamp = block.timestamp;
    coinbase.outputs.emplace_back(testkit::blockReward(block.index), std::string(testkit::kTestMinerAddress));
    coinbase.message = "stand-in " + std::to_string(block.index);
    coinbase.id = coinbase.calculateId();
    block.addTransaction(coinbase);
    block.finalizeMerkleRoot();
    block.hash = standInHash(block.index);
    // The coinbase is applied to a copy, because the state root must be in the block before it is
    // saved, while the active set changes only afterwards.
    UTXOSet after = node->utxoSet;
    testkit::applyCoinbase(block, after);
    block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
    EXPECT_TRUE(node->saveBlock(block));
    node->utxoSet = std::move(after);
    // From here on parent, a reference to latestBlock, reads as the new block.
    node->latestBlock = block;
    node->totalMined += testkit::blockReward(block.index);
    return block;
}

void stuffPool(Node& node, const std::vector<Transaction>& txs) {
    const std::lock_guard lock(node.mempoolMutex);
    for (const Transaction& tx : txs) {
        node.pendingTransactions.push_back(tx);
        // The byte count must grow with the list, or the pool's size accounting would no longer
        // match its contents.
        node.pendingTransactionBytes += tx.encodedSize();
    }
}

bool MempoolFixture::admit(const Transaction& tx, bool relayNow, std::string* log) {
    bool admitted = false;
    const std::string text = stderrOf([&] { admitted = node->addPendingTransaction(tx, relayNow); });
    if (log != nullptr) *log = withoutDebugLine(text);
    return admitted;
}

}  // namespace orvane::test
