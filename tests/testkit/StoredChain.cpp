/*
 * Fills one batch per block, hands it to the store and throws when the store reports a failure.
 * The chain writer calls the block writer in vector order, so the tip records of each block
 * replace those of the one before. An empty vector writes nothing.
 */
#include "testkit/StoredChain.h"

#include <stdexcept>
#include <string>

#include "chain/store/StoreKeys.h"

namespace orvane::testkit {

void writeActiveBlock(ChainStore& store, const Block& block) {
    StoreBatch batch;
    batch.put(StoreKeys::block(block.index), block.toRawData());
    batch.put(StoreKeys::blockHash(block.hash), std::to_string(block.index));
    for (const Transaction& tx : block.transactions) batch.put(StoreKeys::txIndex(tx.id), std::to_string(block.index));
    batch.put(LDB_KEY_LATEST_BLOCK_INDEX, std::to_string(block.index));
    batch.put(LDB_KEY_BLOCK_HASH_INDEXED_TIP, block.hash);
    batch.put(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, block.hash);
    batch.put(LDB_KEY_VALIDATED_POWORV_TIP, block.hash);
    const StoreStatus status = store.write(batch);
    // The throw ends writeActiveChain as well, with the blocks before this one already stored.
    if (!status.ok) throw std::runtime_error("test chain not written: " + status.text);
}

void writeActiveChain(ChainStore& store, const std::vector<Block>& blocks) {
    for (const Block& block : blocks) writeActiveBlock(store, block);
}

}  // namespace orvane::testkit
