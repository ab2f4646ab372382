// Node::saveBlock: everything one accepted tip block adds to the store, in a
// single batch, so that a crash or a failed write leaves either all of it or
// none of it. Memory is the caller's to commit after a successful write.
#include <iostream>
#include <mutex>
#include <string>

#include "chain/Node.h"
#include "chain/store/StoreKeys.h"

bool Node::saveBlock(const Block& block) { return saveBlockReporting(block) == SaveResult::Saved; }

Node::SaveResult Node::saveBlockReporting(const Block& block) {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);

    int64_t total = totalMined;
    if (block.index >= 1) {
        const int64_t reward = getBlockReward(block.index);
        if (reward < 0 || total > Block::MAX_SUPPLY - reward) {
            std::cerr << "[ERROR] Refusing block " + std::to_string(block.index) +
                             ": monetary supply limit would be exceeded.\n";
            return SaveResult::Refused;
        }
        total += reward;
    }

    const std::string height = std::to_string(block.index);
    StoreBatch batch;
    batch.put(LDB_KEY_BLOCK_PREFIX + height, block.toRawData());
    batch.put(LDB_KEY_BLOCK_HASH_PREFIX + block.hash, height);
    for (const Transaction& tx : block.transactions) batch.put(LDB_KEY_TX_INDEX_PREFIX + tx.id, height);
    batch.put(LDB_KEY_LATEST_BLOCK_INDEX, height);
    batch.put(LDB_KEY_TOTAL_MINED_SUPPLY, std::to_string(total));
    // A block accepted through full validation keeps all three audited
    // properties of the store, so every marker advances to it.
    batch.put(LDB_KEY_VALIDATED_POWORV_TIP, block.hash);
    batch.put(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, block.hash);
    batch.put(LDB_KEY_BLOCK_HASH_INDEXED_TIP, block.hash);

    const StoreStatus status = db->write(batch, false);
    if (!status.ok) {
        std::cerr << "[ERROR] Could not save block " + std::to_string(block.index) +
                         " and update indexes in LevelDB: " + status.text + "\n"
                  << std::flush;
        // A write that reports a failure may still have landed (an
        // acknowledgement lost on the way back). Memory must follow what
        // the store holds: left on the parent over a stored block, the node
        // would take the block's own index records for a collision and
        // refuse it for good.
        if (!storeHoldsTip(block)) return SaveResult::StoreFailed;
        std::cerr << "[INFO Node] The store holds block " << block.index
                  << " although its write reported a failure; it stays accepted.\n";
    }
    return SaveResult::Saved;
}
