/*
 * Grows a chain one block at a time and saves it, keeping the unspent outputs next to the blocks
 * so that each new state root covers everything created so far. Both ways of making a block go
 * through blockOn, which changes the set it is handed: extend passes the builder's own set, next
 * passes a copy. Saving reads the finished blocks and leaves the builder as it was.
 */
#include "stored_chain.h"

#include <stdexcept>

#include "chain/Genesis.h"
#include "chain/StoreKeys.h"
#include "chain/UtxoRoot.h"
#include "consensus/BlockHex.h"
#include "pow/sha3_digest.h"

namespace orvane::test {
namespace {

constexpr const char* kMinerAddress = "00112233445566778899aabbccddeeff00112233";

// The first interval counts from height 1, hence the minus one: with an interval of 525600, height
// 525600 still shifts by 0 and pays in full, while 525601 shifts by 1 and pays half.
int64_t rewardAt(int height) {
    return height <= 0 ? 0 : Block::INITIAL_BLOCK_REWARD >> ((height - 1) / Block::HALVING_INTERVAL_BLOCKS);
}

// A stand-in block hash: distinct per height and parent, canonical hex.
std::string standInHash(const Block& block) {
    const std::string seed = block.previousHash + "/" + std::to_string(block.index) + "/" + block.merkleRoot;
    const auto digest = PoWOrV::finalHashSHA3(std::span(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
    return block_hex::bytesToHex(digest);
}

Transaction coinbaseAt(int height, int64_t timestamp) {
    Transaction coinbase;
    coinbase.timestamp = timestamp;
    coinbase.outputs.emplace_back(rewardAt(height), kMinerAddress);
    coinbase.message = "block " + std::to_string(height);
    coinbase.id = coinbase.calculateId();
    return coinbase;
}

// Adds outputs to `utxo` but removes no spent ones, so it suits only transactions that spend
// nothing.
Block blockOn(const Block& parent, std::vector<Transaction> transactions, UTXOSet& utxo) {
    Block block(parent.index + 1, parent.timestamp + Block::TARGET_BLOCK_TIME_SECONDS, "", parent.hash);
    block.bits = Block::HARDCORE_BITS;
    for (const Transaction& tx : transactions) {
        block.addTransaction(tx);
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            utxo[{tx.id, static_cast<int32_t>(i)}] =
                UTXOInfo{tx.outputs[i].amount, tx.outputs[i].receiverAddress, block.index, true, false};
        }
    }
    block.finalizeMerkleRoot();
    block.stateRoot = UtxoRoot::calculateUtxoRoot(utxo);
    block.hash = standInHash(block);
    block.prevPoworvCommitment = parent.poworvCommitment;
    block.poworvCommitment = block.hash;
    return block;
}

}  // namespace

StoredChainBuilder::StoredChainBuilder() { blocks_.push_back(Genesis::buildAlphaBlock()); }

Block StoredChainBuilder::next() const {
    UTXOSet utxo = utxo_;
    const Block& parent = blocks_.back();
    return blockOn(parent, {coinbaseAt(parent.index + 1, parent.timestamp + Block::TARGET_BLOCK_TIME_SECONDS)}, utxo);
}

const Block& StoredChainBuilder::extend() {
    const Block& parent = blocks_.back();
    // `parent` points into blocks_, so the block is finished before push_back, which may move the
    // elements. For the same reason the returned reference holds only until the next extend.
    Block block =
        blockOn(parent, {coinbaseAt(parent.index + 1, parent.timestamp + Block::TARGET_BLOCK_TIME_SECONDS)}, utxo_);
    blocks_.push_back(std::move(block));
    return blocks_.back();
}

void StoredChainBuilder::extend(int count) {
    for (int i = 0; i < count; ++i) extend();
}

void StoredChainBuilder::writeActive(ChainStore& store, const Block& block) {
    StoreBatch batch;
    batch.put(StoreKeys::block(block.index), block.toRawData());
    batch.put(StoreKeys::blockHash(block.hash), std::to_string(block.index));
    for (const Transaction& tx : block.transactions) batch.put(StoreKeys::txIndex(tx.id), std::to_string(block.index));
    // Each call overwrites the tip records, so the block written last becomes the tip.
    batch.put(LDB_KEY_LATEST_BLOCK_INDEX, std::to_string(block.index));
    batch.put(LDB_KEY_BLOCK_HASH_INDEXED_TIP, block.hash);
    batch.put(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, block.hash);
    batch.put(LDB_KEY_VALIDATED_POWORV_TIP, block.hash);
    const StoreStatus status = store.write(batch);
    if (!status.ok) throw std::runtime_error("test chain not written: " + status.text);
}

// Goes in height order, one batch per block; a failed write throws and leaves the earlier blocks
// stored.
void StoredChainBuilder::writeAll(ChainStore& store) const {
    for (const Block& block : blocks_) writeActive(store, block);
}

}  // namespace orvane::test
