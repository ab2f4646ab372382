// Node: the application of a block to a UTXO set and the state root after a
// candidate block (the static root itself is beside the store lookups).
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "chain/Node.h"
#include "chain/UtxoSetUpdate.h"

void Node::applyBlockToUTXOSet(const Block& block, std::map<UTXOPointer, UTXOInfo>& set) const {
    UtxoSetUpdate::applyBlock(block, set);
}

std::string Node::calculatePostBlockUtxoRoot(const Block& block) const {
    const std::lock_guard chainLock(chainMutex);
    const std::lock_guard utxoLock(utxoMutex);
    const bool extendsTip = static_cast<int64_t>(block.index) == static_cast<int64_t>(latestBlock.index) + 1 &&
                            block.previousHash == latestBlock.hash;
    if (!extendsTip) throw std::runtime_error("Cannot build state root from a stale mining template");

    std::map<UTXOPointer, UTXOInfo> after = utxoSet;
    applyBlockToUTXOSet(block, after);
    return calculateUtxoRoot(after);
}
