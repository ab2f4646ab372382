// The UTXO set that pending payments build on, for the mempool's judgements
// and fees as for the wallet views, the spend quote and the payment builder:
// the light-wallet state while it is installed above the tip and not empty,
// otherwise the active set at the tip. The caller holds chainMutex and
// utxoMutex for as long as it uses the result, which points into the node.
#pragma once

#include <cstdint>
#include <string>

#include "chain/Node.h"
#include "chain/UTXO.h"

struct WalletViewBase {
    const UTXOSet* set = nullptr;
    int32_t height = -1;   // -1: an empty chain and no light-wallet state
    std::string hash;      // the hash of the block at `height`
    bool lightWallet = false;
    std::string root;      // the UTXO root of the set at `height`
};

[[nodiscard]] inline WalletViewBase chooseWalletViewBase(const Node& node) {
    if (node.latestBlock.index < node.lightWalletHeight && !node.lightWalletUtxoSet.empty()) {
        return {&node.lightWalletUtxoSet, node.lightWalletHeight, node.lightWalletBlockHash, true,
                node.lightWalletUtxoRoot};
    }
    return {&node.utxoSet.entries(), node.latestBlock.index, node.latestBlock.hash, false, node.latestBlock.stateRoot};
}
