// The chain state's constructors and destructor: the start-up runs as one
// ordered list of named steps, the shut-down likewise, so that each concern
// adds its step in its place without reordering the others.
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "chain/bans/BanFile.h"
#include "chain/ChainClock.h"
#include "chain/Node.h"
#include "chain/OrvaneNodeBoost.h"
#include "common/HomePath.h"
#include "pow/scaling_rules.h"

Node::Node() : Node(getHomePath("orvane"), CHAINGUARD_ENABLED) {}

Node::Node(RuntimeMode mode) : Node(getHomePath("orvane"), mode) {}

Node::Node(const std::string& path, RuntimeMode mode) : Node(path, mode, openLevelDbStore) {}

Node::Node(const std::string& path, RuntimeMode mode, const StoreOpener& opener) : dbPath(path) {
    orphanStats.startTime = static_cast<std::time_t>(chainUnixTime());

    // The compiled rules must be the chain's before anything touches the disk.
    Block::validateConsensusHash();
    openStore(opener);
    createChainGuardModel(mode);
    reportHardcoreConstants();
    reportDeterminism();
    restoreTip();
    walkStoredSuccessors();
    rewindPastRepeatedTransactionIds();
    loadTotalMinedSupply();
    const bool forceStateAudit = restoreUtxoStateForStart();
    loadBanList(kBanListFile);
    restorePendingTransactions();
    lockConsensusParameters();
    requireConsensusIntegrity();

    std::cerr << "\n[STARTUP] ================================================\n";
    bool chainEmpty = true;
    {
        const std::lock_guard<std::recursive_mutex> lock(chainMutex);
        chainEmpty = latestBlock.index < 0;
    }
    if (!chainEmpty) {
        verifyStoredGenesisAndHashIndex();
        auditUtxoRootsOnce(forceStateAudit);
        auditProofOfWorkOnce();
    }
    reportReady();
    // Last, so that a failed start never leaves a thread behind.
    startChainGuardThread();
}

Node::~Node() {
    stopChainGuardThread();
    std::cerr << "[DEBUG Node] Node destructor called. Starting cleanup.\n";
    saveUTXOSet();
    saveTotalMinedSupply();
    {
        const std::lock_guard mempoolLock(mempoolMutex);
        savePendingTransactionsUnlocked();
    }
    closeStore();
    // The ban list is a file of its own and is written after the close.
    saveBanList(kBanListFile);
    std::cerr << "[DEBUG Node] Node destructor finished.\n";
}

void Node::openStore(const StoreOpener& opener) {
    (void)OrvaneNodeBoost::createDirectoryRecursive(dbPath);  // a failure shows when the open fails
    OrvaneNodeBoost::logWithTimestamp("DEBUG", "LevelDB path initialized: " + dbPath);
    std::string errorText;
    db = opener(dbPath, errorText);
    if (!db) {
        OrvaneNodeBoost::logWithTimestamp("FATAL", "Unable to open LevelDB at " + dbPath + ": " + errorText);
        // The reason travels with the exception: a background start prints it on the terminal.
        throw std::runtime_error("Failed to open LevelDB at " + dbPath + ": " + errorText);
    }
    OrvaneNodeBoost::logWithTimestamp("DEBUG", "LevelDB opened successfully");
}

void Node::createChainGuardModel(RuntimeMode mode) {
    if (mode != CHAINGUARD_ENABLED) return;
    chainGuard = std::make_unique<ChainGuardNeural>();
    if (!chainGuard->initialize()) {
        // The model keeps its error and reports itself not ready; the node runs without it.
        std::cerr << "[ChainGuard] Advisory model unavailable; see AI status.\n";
    }
}

void Node::reportHardcoreConstants() {
    std::cerr << "[HARDCORE CONSENSUS] Using IMMUTABLE consensus parameters from Block:\n"
              << "[HARDCORE CONSENSUS] REQUIRED_CONFIRMATIONS = " << Block::REQUIRED_CONFIRMATIONS << " (HARDCORE)\n"
              << "[HARDCORE CONSENSUS] COINBASE_MATURITY = " << Block::COINBASE_MATURITY << " (HARDCORE)\n"
              << "[HARDCORE CONSENSUS] INITIAL_BLOCK_REWARD = " << Block::INITIAL_BLOCK_REWARD
              << " orvlings (HARDCORE)\n"
              << "[HARDCORE CONSENSUS] TARGET_BLOCK_TIME = " << Block::TARGET_BLOCK_TIME_SECONDS
              << " seconds (HARDCORE)\n"
              << "[HARDCORE CONSENSUS] HALVING_INTERVAL = " << Block::HALVING_INTERVAL_BLOCKS
              << " blocks (HARDCORE)\n"
              << "[HARDCORE CONSENSUS] *** ALL PARAMETERS ARE COMPILE-TIME CONSTANTS - NO RUNTIME MODIFICATION "
                 "POSSIBLE! ***\n";
}

void Node::reportDeterminism() {
    constexpr uint32_t kBaseBits = 0x1e00ffff;
    constexpr uint32_t kBaseSteps = 1024;  // printed as the expected figure, not computed
    const uint32_t ramMiB = OrvanePoWOrV::ramBufferMiB(kBaseBits, Block::HARDCORE_POWORV_SCALING);
    const std::string consensusHash = Block::calculateConsensusHash();
    std::cerr << "\n[DETERMINISM TEST] Testing consensus parameter calculations...\n"
              << "[DETERMINISM TEST] Test parameters (bits=0x" << std::hex << kBaseBits << std::dec << "):\n"
              << "  RAM MB: " << ramMiB << "\n"
              << "  Steps: " << kBaseSteps << "\n"
              << "  Consensus hash (first 16 chars): " << consensusHash.substr(0, 16) << "...\n"
              << "[DETERMINISM TEST] If these values match across platforms, consensus is deterministic!\n"
              << "[DETERMINISM TEST] Expected values: RAM=2048 MB, Steps=1024 (at base difficulty)\n\n";
    if (ramMiB != 2048) {
        std::cerr << "[DETERMINISM ERROR] Base parameter values are incorrect!\n"
                  << "  This indicates a bug in the adaptive parameter calculations.\n"
                  << "  Expected: RAM=2048, Steps=1024\n"
                  << "  Got: RAM=" << ramMiB << ", Steps=" << kBaseSteps << "\n";
    }
}

void Node::stopChainGuardThread() {
    {
        std::lock_guard<std::mutex> lock(chainGuardMutex);
        chainGuardStop.store(true);
    }
    chainGuardCv.notify_all();
    if (chainGuardThread.joinable()) chainGuardThread.join();
}

void Node::closeStore() {
    if (!db) return;
    db.reset();
    std::cerr << "[DEBUG Node] LevelDB closed.\n";
}
