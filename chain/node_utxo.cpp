// Node: the UTXO set's state root, the application of a block to a set and
// the root after a candidate block.
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "chain/Node.h"
#include "chain/UtxoRoot.h"
#include "chain/UtxoSetUpdate.h"

std::string Node::calculateUtxoRoot(const std::map<UTXOPointer, UTXOInfo>& set) {
    return UtxoRoot::calculateUtxoRoot(set);
}

void Node::applyBlockToUTXOSet(const Block& block, std::map<UTXOPointer, UTXOInfo>& set) const {
    UtxoSetUpdate::applyBlock(block, set);
}

std::string Node::calculatePostBlockUtxoRoot(const Block& block) const {
    const std::lock_guard chainLock(chainMutex);
    const std::lock_guard utxoLock(utxoMutex);
    const bool extendsTip = static_cast<int64_t>(block.index) == static_cast<int64_t>(latestBlock.index) + 1 &&
                            block.previousHash == latestBlock.hash;
    if (!extendsTip) throw std::runtime_error("Cannot build state root from a stale mining template");

    UtxoOverlay after = utxoSet.view();
    UtxoSetUpdate::applyBlock(block, after);
    return after.root();
}
