// Node::isChainValid, the full-chain audit that start-up runs once per tip:
// every stored block from 0 to the tip replayed through isBlockValid on an
// empty map, transaction ids unique across the chain, then the replayed set,
// the recomputed supply and the audit markers installed. Holds chainMutex and
// utxoMutex for the whole run, so no block is accepted meanwhile.
#include <exception>
#include <iostream>
#include <string>
#include <unordered_set>

#include "chain/Node.h"
#include "chain/StoreKeys.h"

namespace {

double inOrv(int64_t orvlings) { return static_cast<double>(orvlings) / static_cast<double>(Block::ONE_ORV); }

// Replays blocks 0..tip into `replay`; false after the line of the first failure.
bool replayStoredChain(const Node& node, int32_t tip, UTXOSet& replay) {
    std::unordered_set<std::string> seenIds;
    Block previous;
    int32_t height = 0;
    try {
        for (; height <= tip; ++height) {
            const Block block = node.getBlockByIndex(height);
            std::cerr << "[DEBUG Node] Validating block " << block.index << " (Hash: " << block.hash.substr(0, 8)
                      << "...)\n";
            for (const Transaction& tx : block.transactions) {
                if (!seenIds.insert(tx.id).second) {
                    std::cerr << "[FATAL Node] Duplicate transaction id " << tx.id.substr(0, 12) << "... at block #"
                              << block.index << ".\n";
                    return false;
                }
            }
            if (height == 0) {
                if (block.toRawData() != node.createAlphaBlock().toRawData()) {
                    std::cerr << "[FATAL Node] Alpha block differs from the canonical trust anchor.\n";
                    return false;
                }
                if (!node.isBlockValid(block, Block(), replay, nullptr, nullptr)) {
                    std::cerr << "[FATAL Node] Canonical alpha failed detailed validation.\n";
                    return false;
                }
            } else if (!node.isBlockValid(block, previous, replay, nullptr, nullptr)) {
                std::cerr << "[\u274C Node] Block " << block.index << " failed validation.\n";
                return false;
            }
            previous = block;
        }
    } catch (const std::exception& e) {
        std::cerr << "[FATAL ERROR Node] Could not validate required block #" << height << " of active tip #" << tip
                  << ": " << e.what() << '\n';
        return false;
    }
    if (tip >= 0 && (previous.index != tip || previous.hash != node.latestBlock.hash)) {
        std::cerr << "[FATAL ERROR Node] Replayed chain tip does not match active tip metadata.\n";
        return false;
    }
    return true;
}

}  // namespace

bool Node::isChainValid() {
    std::lock_guard<std::recursive_mutex> chainLock(chainMutex);
    std::lock_guard<std::mutex> utxoLock(utxoMutex);
    const int32_t tip = latestBlock.index;
    std::cerr << "[INFO Node] Starting full chain validation by replaying blocks...\n";

    UTXOSet replay;
    if (!replayStoredChain(*this, tip, replay)) return false;

    int64_t total = 0;
    for (int32_t i = 0; i <= tip; ++i) {
        try {
            (void)getBlockByIndex(i);
        } catch (const std::runtime_error& e) {
            std::cerr << "[ERROR Node] isChainValid: Could not load block " << i
                      << " to recalculate totalMined: " << e.what() << '\n';
            return false;
        }
        if (i == 0) continue;
        const int64_t reward = getBlockReward(i);
        if (reward < 0 || total > Block::MAX_SUPPLY - reward) {
            std::cerr << "[ERROR Node] Monetary supply limit exceeded at block " << i << ".\n";
            return false;
        }
        total += reward;
    }
    // Set and supply together, and only once both are known.
    installUtxoState(std::move(replay), total);

    StoreBatch batch;
    batch.put(LDB_KEY_TOTAL_MINED_SUPPLY, std::to_string(total));
    batch.put(LDB_KEY_VALIDATED_POWORV_TIP, latestBlock.hash);
    batch.put(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, latestBlock.hash);
    const StoreStatus status = db->write(batch, false);
    if (!status.ok) {
        std::cerr << "[ERROR Node] Could not persist full-audit metadata: " << status.text << '\n';
        return false;
    }
    std::cerr << "[INFO Node] Full chain validation successful. Total Mined: " << inOrv(total) << " ORV.\n";
    return true;
}
