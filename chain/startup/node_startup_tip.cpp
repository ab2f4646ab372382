// Start-up: restoring the tip. The tip record is a hint, never trusted
// blindly: a record that does not lead to a stored block falls back to the
// blocks stored from block 0, and stored blocks that extend the tip by hash
// are taken on. Nothing here deletes or replaces a stored block.
#include <climits>
#include <iostream>
#include <stdexcept>

#include "chain/store/DecimalText.h"
#include "chain/Node.h"
#include "chain/store/StoreKeys.h"

namespace {

// The tip of an empty chain.
Block emptyTip() {
    Block tip;
    tip.index = -1;
    return tip;
}

// Block 0 as stored, or an empty tip when there is none.
Block loadBlockZeroAsTip(const ChainStore& store) {
    std::cerr << "[INFO Node] Latest block index not found. Recovering the hash-linked chain from Block 0...\n";
    std::string bytes;
    const StoreStatus status = store.get(StoreKeys::block(0), bytes);
    if (status.notFound) {
        std::cerr << "[INFO Node] No blocks found in database. Initializing an empty chain.\n";
        return emptyTip();
    }
    if (!status.ok) throw std::runtime_error("Cannot inspect stored Block 0: " + status.text);
    try {
        Block block = Block::fromRawData(bytes);
        if (block.index != 0) throw std::runtime_error("stored Block 0 has a different index");
        return block;
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("Stored Block 0 is malformed; automatic replacement is forbidden: ") +
                                 error.what());
    }
}

}  // namespace

void Node::restoreTip() {
    std::string record;
    const StoreStatus status = db->get(LDB_KEY_LATEST_BLOCK_INDEX, record);
    if (!status.ok && !status.notFound) {
        // An unreadable record is a failing database, not a missing key.
        throw std::runtime_error("Cannot inspect latest block index: " + status.text);
    }
    if (status.ok) {
        try {
            int64_t height = 0;
            if (parseWholeDecimal(record, height) != DecimalParse::Ok || height < -1 || height > INT_MAX) {
                throw std::runtime_error("latest block index metadata is malformed");
            }
            if (height >= 0) {
                Block tip = getBlockByIndex(static_cast<int>(height));
                // A record that names one height and holds another would skew
                // every height-derived figure; rebuild from block 0 instead.
                if (tip.index != height) throw std::runtime_error("stored block has a different index");
                std::lock_guard<std::recursive_mutex> lock(chainMutex);
                latestBlock = std::move(tip);
                std::cerr << "[INFO Node] Successfully loaded chain state from index. Latest block: "
                          << latestBlock.index << "\n";
                return;
            }
            std::string blockZero;
            const StoreStatus zero = db->get(StoreKeys::block(0), blockZero);
            if (zero.notFound) {
                std::lock_guard<std::recursive_mutex> lock(chainMutex);
                latestBlock = emptyTip();
                std::cerr << "[INFO Node] Index found as -1 and Block 0 is absent. Initializing an empty chain.\n";
                return;
            }
            if (!zero.ok) throw std::runtime_error("cannot inspect Block 0: " + zero.text);
            std::cerr << "[CHAIN RECOVERY] Latest index is -1 but stored Block 0 exists; rebuilding the contiguous "
                         "tip.\n";
        } catch (const std::exception& error) {
            std::cerr << "[ERROR Node] Index key was found, but failed to load block: " << error.what()
                      << ". Attempting resilient scan.\n";
        }
    }
    Block tip = loadBlockZeroAsTip(*db);
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    latestBlock = std::move(tip);
}

void Node::walkStoredSuccessors() {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    const int startHeight = latestBlock.index;
    if (startHeight < 0 || startHeight == INT_MAX) return;
    for (int height = startHeight + 1;; ++height) {
        std::string bytes;
        const StoreStatus status = db->get(StoreKeys::block(height), bytes);
        if (status.notFound) break;
        if (!status.ok) throw std::runtime_error("Cannot inspect local chain successor: " + status.text);
        Block successor;
        try {
            successor = Block::fromRawData(bytes);
        } catch (const std::exception& error) {
            std::cerr << "[CHAIN RECOVERY] Ignoring malformed stored successor #" << height << ": " << error.what()
                      << "\n";
            break;
        }
        if (successor.index != height || successor.previousHash != latestBlock.hash) {
            std::cerr << "[CHAIN RECOVERY] Stored block #" << height << " does not extend accepted local block #"
                      << latestBlock.index << "; leaving it outside the active chain.\n";
            break;
        }
        latestBlock = std::move(successor);
        if (height == INT_MAX) break;
    }
    if (latestBlock.index == startHeight) return;

    // The audit markers named the old tip; the audits must run for the new one.
    StoreBatch batch;
    batch.put(LDB_KEY_LATEST_BLOCK_INDEX, std::to_string(latestBlock.index));
    batch.remove(LDB_KEY_VALIDATED_POWORV_TIP);
    batch.remove(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP);
    const StoreStatus written = db->write(batch);
    if (!written.ok) throw std::runtime_error("Cannot repair stale chain-tip metadata: " + written.text);
    std::cerr << "[CHAIN RECOVERY] Restored contiguous local tip from #" << startHeight << " to #" << latestBlock.index
              << " without deleting blockchain data.\n";
}
