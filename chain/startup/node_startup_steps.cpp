// Start-up after the tip is restored: repairing repeated transaction ids,
// the derived state (UTXO set, mempool), the integrity checks, the stored
// genesis block and block-hash index, the two replay audits that run once per
// tip, the closing report and the ChainGuard thread. Each step is called in
// order by the constructor (node_lifecycle.cpp); every condition that cannot
// be repaired throws with its fixed text.
#include <concepts>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "chain/Node.h"
#include "chain/store/StoreKeys.h"

namespace {

// The text the UTXO rebuild throws when the replayed state misses the tip's root.

int32_t tipIndexOf(const Node& node) {
    const std::lock_guard<std::recursive_mutex> lock(node.chainMutex);
    return node.latestBlock.index;
}

std::string tipHashOf(const Node& node) {
    const std::lock_guard<std::recursive_mutex> lock(node.chainMutex);
    return node.latestBlock.hash;
}

// True when `key` reads successfully and holds `expected`.
bool markerNames(const ChainStore& store, const std::string& key, const std::string& expected) {
    std::string value;
    return store.get(key, value).ok && value == expected;
}

}  // namespace

void Node::rewindPastRepeatedTransactionIds() {
    const int32_t first = findFirstDuplicateTransactionHeight();
    // A repeat inside block 0 is the genesis block's own business; block 0 is never rewound.
    if (first <= 0) return;
    std::cerr << "[CHAIN RECOVERY] Duplicate transaction id first appears in block #" << first
              << ". Rewinding automatically to #" << (first - 1) << ".\n";
    // The removed blocks stay in the store under quarantine keys: blocks are
    // never deleted to repair a database, so nothing is lost if the repeat
    // turns out to be a fault of this program rather than of the chain.
    if (!rewindToBlock(first - 1, true)) {
        throw std::runtime_error("Could not repair chain containing duplicate transaction ids");
    }
}

bool Node::restoreUtxoStateForStart() { return restoreUtxoSet(); }

void Node::requireConsensusIntegrity() {
    if (!validateConsensusIntegrity()) {
        std::cerr << "[FATAL Node] Consensus integrity validation failed!\n";
        throw std::runtime_error("Consensus integrity validation failed");
    }
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "%x", static_cast<unsigned>(calculateConsensusChecksum()));
    std::cerr << "[INFO Node] Consensus checksum: " << checksum << '\n'
              << "[INFO Node] Consensus version: " << getConsensusVersion() << '\n';
}

void Node::verifyStoredGenesisAndHashIndex() {
    std::cerr << "[STARTUP] [OK] Blockchain: " << (tipIndexOf(*this) + 1) << " blocks loaded\n";
    std::string storedHash;
    try {
        const Block stored = getBlockByIndex(0);
        if (stored.toRawData() != createAlphaBlock().toRawData()) {
            std::cerr << "\n[X] FATAL: Orvane block mismatch!\n";
            throw std::runtime_error("ORVANE BLOCK MISMATCH: canonical alpha bytes differ");
        }
        storedHash = stored.hash;
    } catch (const std::exception& error) {
        std::cerr << "[STARTUP] [FATAL] Could not verify orvane: " << error.what() << '\n';
        throw;
    }
    std::cerr << "[STARTUP] [OK] Orvane verified: " << storedHash.substr(0, 16) << "...\n";
    if (!ensureBlockHashIndex()) throw std::runtime_error("Could not build the active block-hash index");
}

void Node::auditUtxoRootsOnce(bool forced) {
    if (!forced && markerNames(*db, LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, tipHashOf(*this))) return;
    std::cerr << "[STARTUP] Auditing deterministic UTXO roots...\n";
    const int32_t mismatch = findFirstUtxoStateRootMismatchHeight();
    if (mismatch == 0) throw std::runtime_error("Canonical Block 0 has an invalid UTXO state root");
    if (mismatch < 0) {
        const StoreStatus status = db->put(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP, tipHashOf(*this));
        if (!status.ok) throw std::runtime_error("Could not persist the UTXO replay marker: " + status.text);
        std::cerr << "[STARTUP] [OK] Every stored UTXO root matches a full deterministic replay.\n";
        return;
    }
    std::cerr << "[CHAIN RECOVERY] First invalid UTXO state root is at block #" << mismatch
              << ". Rewinding to block #" << (mismatch - 1) << " and preserving the invalid suffix in quarantine.\n";
    if (!rewindToBlock(mismatch - 1, true)) {
        throw std::runtime_error("Could not recover the chain from its invalid UTXO state suffix");
    }
}

void Node::auditProofOfWorkOnce() {
    if (markerNames(*db, LDB_KEY_VALIDATED_POWORV_TIP, tipHashOf(*this))) return;
    std::cerr << "[STARTUP] Performing one-time full PoWOrV chain audit...\n";
    if (!isChainValid()) throw std::runtime_error("Stored blockchain failed full consensus audit");
}

void Node::reportReady() {
    std::cerr << "[STARTUP] [OK] Consensus locked: PoWOrV (SHA3+BLAKE3+RAM-walk)\n"
              << "\n[STARTUP] Downloaded blocks use low-memory PoWOrV nonce verification (no mining buffer and no "
                 "OpenCL).\n"
              << "[STARTUP] [OK] Node ready - validation on new blocks only\n"
              << "[STARTUP] ================================================\n\n"
              << "[DEBUG Node] Node constructor finished.\n";
}

void Node::startChainGuardThread() {
    if (!chainGuard || !chainGuard->status().ready) return;
    try {
        chainGuardThread = std::thread(&Node::runChainGuard, this);
    } catch (const std::exception& error) {
        chainGuard->setError(error.what());
    }
}
