/*
 * Prepares a node on a ready-made chain, builds the block that could come next and makes payments
 * through the node. The chains and the ECDSA-only wallet live in function statics and are shared
 * by later callers, while the node belongs to the fixture and is replaced by openOnChain. A block
 * from nextBlockWith is only returned, so the caller decides whether to add it.
 */
#include "wallet_chain.h"

#include <map>
#include <memory>
#include <mutex>

#include "chain/utxo/UtxoRoot.h"
#include "chain/utxo/UtxoSetUpdate.h"
#include "crypto/secure_memory.h"
#include "support/StderrCapture.h"
#include "testkit/StoredChain.h"

namespace orvane::test {

const testkit::ChainBuilder& chainPayingAlice(int32_t height) {
    static std::map<int32_t, std::unique_ptr<testkit::ChainBuilder>> built;
    // An unseen height yields an empty slot, filled below; the reference writes the new chain
    // straight into the map. The map has no lock of its own.
    std::unique_ptr<testkit::ChainBuilder>& chain = built[height];
    if (!chain) {
        chain = std::make_unique<testkit::ChainBuilder>(
            testkit::ChainBuilder::Options{.minerAddress = testkit::addressOf(0), .spacing = 300, .tag = ""});
        chain->addBlocks(height);
    }
    return *chain;
}

const Wallet& ecdsaOnlyWallet() {
    static const Wallet wallet = [] {
        const Wallet& alice = testkit::fixtureWallet(0);
        const std::string ecdsaKey = alice.getPublicKey().substr(0, 66);
        std::string ecdsaSecret = alice.getPrivateKey().substr(0, 64);
        Wallet legacy;
        legacy.overrideKeys(ecdsaSecret, ecdsaKey, Wallet::deriveAddress(ecdsaKey));
        // The local copy of the secret is wiped once the wallet has its keys.
        secureWipe(ecdsaSecret);
        return legacy;
    }();
    return wallet;
}

// Needs an open node on entry. It is closed before the edit because LevelDB allows a database to
// be open only once.
void WalletChainFixture::openOnChain(const std::vector<Block>& blocks) {
    node->setNetworkNode(nullptr);
    node.reset();
    editStore([&](ChainStore& store) { testkit::writeActiveChain(store, blocks); });
    node = openNodeQuietly();
    node->setNetworkNode(&network);
}

Block WalletChainFixture::nextBlockWith(const std::vector<Transaction>& txs, int64_t fees) const {
    Block parent;
    UTXOSet after;
    {
        // Tip and set are copied under both locks so that they belong together; applying the block
        // later changes only the copy.
        const std::lock_guard chainLock(node->chainMutex);
        const std::lock_guard utxoLock(node->utxoMutex);
        parent = node->latestBlock;
        after = node->utxoSet;
    }
    Block block(parent.index + 1, parent.timestamp + 300, "", parent.hash);
    block.bits = node->getNextBits();
    Transaction coinbase;
    coinbase.timestamp = block.timestamp;
    // `fees` is taken as given: for two payments with fees 10 and 15 the caller passes 25.
    coinbase.outputs.emplace_back(testkit::blockReward(block.index) + fees, testkit::addressOf(0));
    coinbase.id = coinbase.calculateId();
    block.addTransaction(coinbase);
    for (const Transaction& tx : txs) block.addTransaction(tx);
    block.finalizeMerkleRoot();
    UtxoSetUpdate::applyBlock(block, after);
    // The root needs the set with this block applied, and mining follows once both roots are in
    // place.
    block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
    testkit::mineBlock(block);
    return block;
}

bool WalletChainFixture::send(const Wallet& payer, const std::string& recipient, int64_t amount, int64_t fee,
                              std::string* log, std::vector<std::string>* progress, const std::string& message) {
    bool sent = false;
    const Node::ProgressCallback callback = [&](const std::string& text) {
        if (progress != nullptr) progress->push_back(text);
    };
    // Captured even when `log` is null, so the output stays out of the test's stderr.
    const std::string text = stderrOf([&] { sent = node->sendTransaction(payer, recipient, amount, fee, callback, message); });
    if (log != nullptr) *log = text;
    return sent;
}

}  // namespace orvane::test
