// Node::addBlock, the one door into the active chain, and
// Node::acceptMinedBlock, the gate in front of it for locally solved work.
//
// addBlock judges under chainMutex and commits under chainMutex then
// utxoMutex: validation on a working view over the UTXO set, one storage
// batch, then the view's changes written into the set, so a refused block
// leaves memory untouched and costs no copy of the set. Orphan resolution, the
// announcement and the debug-log line run after both locks are released, and
// the peers are asked for block 0 before the locks are taken, so that a slow
// peer never stalls the other callers of the chain state.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chain/Node.h"
#include "chain/OrvaneNodeBoost.h"
#include "consensus/DebugLog.h"
#include "pow/scaling_rules.h"

namespace {

constexpr int32_t kRetargetInterval = 2016;
constexpr int32_t kReportEvery = 100;
constexpr size_t kRecentOutcomes = 2016;
constexpr double kOrphanRateWarning = 1.0;
constexpr double kOrphanRateCritical = 3.0;
// Blocks further than this below the best peer height are not announced:
// the peers already have them and the node is still catching up.
constexpr int32_t kRelayDistance = 5;

void logInfo(const std::string& message) { OrvaneNodeBoost::logWithTimestamp("INFO", message); }
void logError(const std::string& message) { OrvaneNodeBoost::logWithTimestamp("ERROR", message); }

[[nodiscard]] std::string hexBits(uint32_t bits) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", bits);
    return text;
}

// " (+n MB)" / " (-n)" after a changed number; nothing for an unchanged one.
[[nodiscard]] std::string changeSuffix(uint32_t before, uint32_t after, const char* unit) {
    if (before == after) return {};
    const int64_t delta = static_cast<int64_t>(after) - static_cast<int64_t>(before);
    return std::string(" (") + (delta > 0 ? "+" : "") + std::to_string(delta) + unit + ")";
}

// What the next block's memory profile will be; allocates nothing.
void writeRetargetPreview(const Node& node, const Block& block) {
    const uint32_t oldBits = block.getBits();
    const uint32_t newBits = node.getNextBits();
    const auto& rules = Block::HARDCORE_POWORV_SCALING;
    const uint32_t oldMiB = OrvanePoWOrV::ramBufferMiB(oldBits, rules);
    const uint32_t newMiB = OrvanePoWOrV::ramBufferMiB(newBits, rules);
    const uint32_t oldSteps = OrvanePoWOrV::ramWalkSteps(oldBits, rules);
    const uint32_t newSteps = OrvanePoWOrV::ramWalkSteps(newBits, rules);
    const std::string index = std::to_string(block.index);
    const std::string next = std::to_string(static_cast<int64_t>(block.index) + 1);

    std::cerr << "\n"
              << "[POWORV RETARGET PREPARATION] [RECYCLE] Block #" << index << " added - preparing for retarget at block #"
              << next << "\n"
              << "[POWORV RETARGET PREPARATION] Difficulty change detected:\n"
              << "  Old bits: 0x" << hexBits(oldBits) << "\n"
              << "  New bits: 0x" << hexBits(newBits) << "\n"
              << "[POWORV RETARGET PREPARATION] Parameter changes:\n"
              << "  RAM Buffer:    " << oldMiB << " MB -> " << newMiB << " MB" << changeSuffix(oldMiB, newMiB, " MB")
              << "\n"
              << "  RAM Walk Steps: " << oldSteps << " -> " << newSteps << changeSuffix(oldSteps, newSteps, "") << "\n"
              << "  VRAM Required: " << newMiB << " MB\n";
    if (oldMiB == newMiB && oldSteps == newSteps) {
        std::cerr << "[POWORV RETARGET PREPARATION] [i]  No parameter change - keeping existing buffer\n\n";
    } else {
        std::cerr << "[POWORV RETARGET] Mining profile queued for block #" << next << ": " << newMiB << " MB, "
                  << newSteps << " steps. No buffer allocated.\n";
    }
}

[[nodiscard]] std::string boxEdge(const char* left, const char* right) {
    std::string line = left;
    for (int i = 0; i < 66; ++i) line += "═";
    return line + right;
}

void writeOrphanRateBoxes(double rate) {
    std::ostringstream percent;
    percent << std::fixed << std::setprecision(2) << rate;
    const std::string rateLine = "║  Current rate: " + percent.str() + "%                                        ║";
    if (rate > kOrphanRateWarning) {
        std::cerr << "\n"
                  << boxEdge("╔", "╗") << "\n"
                  << "║  [WARN] ORPHAN RATE ALERT!                                        ║\n"
                  << rateLine << "\n"
                  << "║  Consider: Check network latency, increase peer connections      ║\n"
                  << "║  If persistent: adjust block time from 5min to 6-7min            ║\n"
                  << boxEdge("╚", "╝") << "\n";
    }
    if (rate > kOrphanRateCritical) {
        std::cerr << "\n"
                  << boxEdge("╔", "╗") << "\n"
                  << "║  [CRITICAL] CRITICAL ORPHAN RATE!                                  ║\n"
                  << rateLine << "\n"
                  << "║  Network propagation severely degraded!                          ║\n"
                  << "║  ACTION REQUIRED: Investigate immediately or increase block time!║\n"
                  << boxEdge("╚", "╝") << "\n";
    }
}

void countAccepted(OrphanStatistics& stats) {
    const std::lock_guard<std::mutex> lock(stats.orphanStatsMutex);
    ++stats.accepted;
    stats.recentOutcomes.push_back(true);
    if (stats.recentOutcomes.size() > kRecentOutcomes) stats.recentOutcomes.pop_front();
}

enum class Outcome { Refused, Parked, AlreadyHeld, Accepted, StoreFailed };

// Block 0: only the built-in genesis block, and only once. `Accepted` means
// a candidate for an empty chain, validated on a default parent.
Outcome judgeGenesis(Node& node, const Block& block) {
    const std::string alpha = node.createAlphaBlock().toRawData();
    if (block.toRawData() != alpha) {
        std::cerr << "[REJECT Node] Block 0 is not the canonical alpha block.\n";
        return Outcome::Refused;
    }
    if (node.latestBlock.index != -1) {
        try {
            const Block stored = node.getBlockByIndex(0);
            if (stored.toRawData() == alpha) {
                std::cerr << "[INFO Node] Orvane block already exists with correct hash. Skipping duplicate.\n";
                return Outcome::AlreadyHeld;
            }
            std::cerr << "[CHAIN IDENTITY] Existing database belongs to a different Orvane network/protocol.\n"
                      << "[CHAIN IDENTITY]   Expected alpha: " << Block::HARDCORE_HASH << "\n"
                      << "[CHAIN IDENTITY]   Stored alpha:   " << stored.hash << "\n"
                      << "[CHAIN IDENTITY] Refusing automatic deletion or replacement. Back up and reset the data "
                         "directory manually before starting the new network.\n";
        } catch (const std::exception& e) {
            std::cerr << "[ERROR Node] Failed to check existing orvane: " << e.what() << "\n";
        }
        return Outcome::Refused;
    }
    if (block.previousHash != std::string(64, '0')) {
        std::cerr << "[REJECT Node] Orvane block has invalid previous hash.\n";
        return Outcome::Refused;
    }
    if (!Block::hasValidChainConnection(block.hash, block.previousHash, 0)) {
        logError("REJECTING Orvane Block 0: Failed hardcore chain connection validation!");
        return Outcome::Refused;
    }
    if (block.hash != Block::HARDCORE_HASH) {
        logError(std::string("REJECTING Orvane Block 0: Hash mismatch! Expected: ") + Block::HARDCORE_HASH +
                 ", Got: " + block.hash);
        return Outcome::Refused;
    }
    logInfo("Orvane Block 0 successfully passed hardcore validation!");
    return Outcome::Accepted;
}

// Any other block: held already, parked, refused, or a candidate on `parent`.
// `judgedBytes` is the encoded size of a block whose own checks passed
// before the locks were taken (0: not judged yet).
Outcome judgeSuccessor(Node& node, const Block& block, const std::string& source, size_t judgedBytes,
                       Block& parent) {
    const std::string index = std::to_string(block.index);
    if (node.latestBlock.index == -1) {
        // The peers were asked for block 0 before the locks were taken.
        node.addOrphanBlock(block, source, judgedBytes);
        return Outcome::Parked;
    }
    parent = node.getLastBlock();
    if (block.index <= parent.index) {
        try {
            if (node.getBlockByIndex(block.index).hash == block.hash) return Outcome::AlreadyHeld;
        } catch (const std::exception&) {
            std::cerr << "[CHAIN] Missing installed block at height " << index
                      << "; refusing unsafe historical insertion.\n";
            return Outcome::Refused;
        }
    }
    if (block.previousHash != parent.hash) {
        std::cerr << "[ORPHAN Node] Block doesn't connect to current tip. Expected: " << parent.hash
                  << ", Got: " << block.previousHash << " - Storing as orphan for potential reorg...\n";
        node.addOrphanBlock(block, source, judgedBytes);
        return Outcome::Parked;
    }
    if (block.index != parent.index + 1) {
        std::cerr << "[ORPHAN Node] Block index doesn't follow sequence. Expected: " << (parent.index + 1)
                  << ", Got: " << index << " - Storing as orphan...\n";
        node.addOrphanBlock(block, source, judgedBytes);
        return Outcome::Parked;
    }
    if (!Block::hasValidChainConnection(block.hash, block.previousHash, block.index)) {
        logError("REJECTING: Block failed hardcore chain connection validation!");
        return Outcome::Refused;
    }
    if (!Block::isAllowedFork(block.index, block.timestamp)) {
        logError("REJECTING: Block failed time-based fork validation!");
        return Outcome::Refused;
    }
    logInfo("Block #" + index + " passed all hardcore validations");
    return Outcome::Accepted;
}

// Memory after a successful storage write. Nothing here may leave memory
// behind the store: a failed mempool cleaning is logged and the supply, tip
// and light-wallet updates still happen.
void commitStoredBlock(Node& node, const Block& block, UtxoOverlay&& validated) {
    node.utxoSet.commit(std::move(validated));
    try {
        node.cleanMempoolForBlock(block);
    } catch (const std::exception& e) {
        logError("Mempool cleaning after block #" + std::to_string(block.index) + " failed: " + e.what() +
                 "; the block stays committed.");
    }
    if (block.index >= 1) node.totalMined += node.getBlockReward(block.index);
    node.latestBlock = block;
    node.orphanJudgements.noteInstalledTip(block.hash, block.previousHash);
    if (node.lightWalletHeight <= block.index) {
        node.lightWalletUtxoSet.clear();
        node.lightWalletHeight = -1;
        node.lightWalletBlockHash.clear();
        node.lightWalletUtxoRoot.clear();
        node.lightWalletWork.clear();
    }
}

// What follows a commit under the locks and changes no chain state: the
// retarget preview and the orphan-rate report. A failure here is logged.
void reportAfterCommit(Node& node, const Block& block) {
    try {
        if ((static_cast<int64_t>(block.index) + 1) % kRetargetInterval == 0) writeRetargetPreview(node, block);
        countAccepted(node.orphanStats);
        if (block.index > 0 && block.index % kReportEvery == 0) {
            std::cerr << node.orphanStats.generateReport();
            writeOrphanRateBoxes(node.orphanStats.calculateRollingRate());
        }
    } catch (const std::exception& e) {
        logError("Report after block #" + std::to_string(block.index) + " failed: " + e.what());
    }
}

// Phase 1: everything under chainMutex, and from the view of the UTXO set
// to the commit under utxoMutex as well.
Outcome acceptUnderLocks(Node& node, const Block& block, const std::string& source, size_t judgedBytes) {
    const std::lock_guard<std::recursive_mutex> chainLock(node.chainMutex);

    // Judging reads the tip and the store only. A block it parks enters the
    // orphan pool before utxoMutex is taken, so orphanMutex always comes
    // before utxoMutex, as in fork resolution, and no lock order is reversed.
    Block parent;
    const Outcome judged =
        block.index == 0 ? judgeGenesis(node, block) : judgeSuccessor(node, block, source, judgedBytes, parent);
    if (judged != Outcome::Accepted) return judged;

    const std::lock_guard<std::mutex> utxoLock(node.utxoMutex);

    const std::string index = std::to_string(block.index);
    UtxoOverlay view = node.utxoSet.view();
    if (node.blockHasActiveChainTransactionCollision(block)) {
        std::cerr << "[REJECT Node] Block " << index << " reuses a transaction id already present in the active chain.\n";
        return Outcome::Refused;
    }
    if (!node.isBlockValid(block, parent, view)) {
        std::cerr << "[REJECT Node] Block " << index << " FAILED VALIDATION and was rejected.\n";
        return Outcome::Refused;
    }
    switch (node.saveBlockReporting(block)) {
        case Node::SaveResult::Saved: break;
        case Node::SaveResult::Refused: return Outcome::Refused;
        case Node::SaveResult::StoreFailed:
            // The store's fault, not the block's: nothing is committed, and
            // the same block may come again once the store writes.
            std::cerr << "[ERROR Node] Failed to save block " << index << ". Possible I/O or DB error.\n";
            return Outcome::StoreFailed;
    }
    commitStoredBlock(node, block, std::move(view));
    node.chainGuardCv.notify_all();
    std::cerr << "[INFO Node] Block " << index << " successfully ADDED to blockchain.\n";
    reportAfterCommit(node, block);
    return Outcome::Accepted;
}

// A block for an empty chain cannot be judged; ask every peer for block 0.
// Runs without any chain-state lock: each request may wait for a peer.
void requestGenesisFromPeers(const Node& node, const Block& block) {
    std::cerr << "[SYNC] Non-orvane block #" << block.index << " received but chain is empty.\n"
              << "[SYNC] Requesting Orvane Block (block #0) from network...\n";
    ChainNetwork* network = node.networkNode.load();
    if (network == nullptr) return;
    for (const std::string& peer : network->getConnectedPeers()) {
        std::cerr << "[SYNC] Requesting block #0 from " << peer << "\n";
        // The answer is not used: block 0 arrives through the ordinary download.
        (void)network->requestBlockByIndex(peer, 0);
    }
}

// Whether the block surely extends the tip or is the block held at its
// height already: the two cases judged against the chain under its locks.
// Reads the tip and at most one stored block, and never waits for the chain
// state: while another thread holds it, the answer is no.
// Takes: chainMutex, only when it is free.
bool extendsTipOrIsHeld(const Node& node, const Block& block) {
    const std::unique_lock<std::recursive_mutex> chainLock(node.chainMutex, std::try_to_lock);
    if (!chainLock.owns_lock()) return false;
    const Block& tip = node.latestBlock;
    if (tip.index == -1) return false;
    if (block.index == tip.index + 1 && block.previousHash == tip.hash) return true;
    if (block.index > tip.index) return false;
    try {
        return node.getBlockByIndex(block.index).hash == block.hash;
    } catch (const std::exception&) {
        return false;  // judged under the locks, where a missing block is refused
    }
}

// Phase 3: the announcement, unless orphan resolution replaced the block or
// the node is far behind its peers.
void announce(Node& node, const Block& block) {
    ChainNetwork* network = node.networkNode.load();
    const std::string index = std::to_string(block.index);
    if (network != nullptr) {
        bool same = false;
        try {
            same = node.getBlockByIndex(block.index).hash == block.hash;
        } catch (const std::exception&) {
            same = false;
        }
        if (!same) {
            std::cerr << "[REORG] Not broadcasting block " << index
                      << " because orphan resolution replaced it before propagation.\n";
        } else if (const int32_t best = network->bestPeerHeight();
                   static_cast<int64_t>(block.index) + kRelayDistance < best) {
            std::cerr << "[SYNC] Skipping broadcast for block " << index << " (syncing: local=" << index
                      << ", network=" << best << ")\n";
        } else {
            network->broadcastNewBlock(block);
            std::cerr << "[PERF] Block " << index << " broadcast completed (at chain tip).\n";
        }
    }
}

}  // namespace

void Node::logNewTip(const Block& tip) const {
    ChainNetwork* network = networkNode.load();
    double progress = 1.0;
    if (network != nullptr) {
        const int32_t best = network->bestPeerHeight();
        if (best > 0 && static_cast<double>(tip.index) / best <= 1.0) progress = static_cast<double>(tip.index) / best;
    }
    uint64_t utxoCount = 0;
    {
        const std::lock_guard<std::mutex> lock(utxoMutex);
        utxoCount = utxoSet.size();
    }
    DebugLog::getInstance().logUpdateTip(
        tip, static_cast<int64_t>(tip.index) + static_cast<int64_t>(tip.transactions.size()), progress, utxoCount);
}

bool Node::addBlock(const Block& block, const std::string& source) {
    const AddOutcome outcome = addBlockReporting(block, source);
    return outcome == AddOutcome::Added || outcome == AddOutcome::AlreadyHeld;
}

Node::AddOutcome Node::addBlockReporting(const Block& block, const std::string& source) {
    logInfo("Starting validation for Block #" + std::to_string(block.index) + " (hash: " + block.hash.substr(0, 12) +
            "..., " + std::to_string(block.transactions.size()) + " transactions)");
    if (refuseRememberedBlock(block, source, false)) return AddOutcome::Refused;

    // A block that does not extend the tip can only be pooled: it is judged
    // on its own (header, Merkle root, proof of work) before chainMutex is
    // waited for, so a made-up proof never holds up the chain state.
    size_t judgedBytes = 0;
    if (block.index != 0 && !extendsTipOrIsHeld(*this, block)) {
        if (hasOrphanBlock(block.hash)) return AddOutcome::Parked;
        if (refuseRememberedBlock(block, source, true)) return AddOutcome::Refused;
        judgedBytes = judgeBlockOnItsOwn(block, source);
        if (judgedBytes == 0) return AddOutcome::Refused;
    }
    if (block.index != 0 && isChainEmpty()) requestGenesisFromPeers(*this, block);

    const Outcome outcome = acceptUnderLocks(*this, block, source, judgedBytes);
    switch (outcome) {
        case Outcome::Accepted: break;
        case Outcome::AlreadyHeld: return AddOutcome::AlreadyHeld;
        case Outcome::Parked: return AddOutcome::Parked;
        case Outcome::Refused: return AddOutcome::Refused;
        case Outcome::StoreFailed: return AddOutcome::StoreFailed;
    }

    // The line goes before orphan resolution, which writes one for each tip
    // it installs, so that the log's last line names the tip the node is on.
    logNewTip(block);
    tryConnectOrphans();
    announce(*this, block);
    return AddOutcome::Added;
}

bool Node::acceptMinedBlock(const Block& block) {
    const std::string index = std::to_string(block.index);
    std::cerr << "[DEBUG MINED] ===== ACCEPTING LOCALLY MINED BLOCK #" << index << " =====\n"
              << "[DEBUG MINED] Block hash: " << block.hash.substr(0, 16) << "...\n"
              << "[DEBUG MINED] Previous hash: " << block.previousHash.substr(0, 16) << "...\n"
              << "[DEBUG MINED] Transactions: " << block.transactions.size() << "\n"
              << "[DEBUG MINED] Timestamp: " << block.timestamp << "\n";
    if (!repairActiveChainStateIfNeeded(nullptr)) {
        std::cerr << "[STATE RECOVERY] Cannot safely accept locally mined work until the active-chain state is "
                     "repaired.\n";
        return false;
    }
    const int32_t size = getChainSize();
    std::cerr << "[DEBUG MINED] Current chain size: " << size << "\n"
              << "[DEBUG MINED] Block index: " << index << ", expected next: " << size << "\n";
    if (block.index < 0) {
        std::cerr << "[ERROR MINED] Invalid block index: " << index << "\n";
        return false;
    }
    if (block.index < size) {
        bool canonical = false;
        try {
            canonical = getBlockByIndex(block.index).hash == block.hash;
        } catch (const std::exception&) {
            canonical = false;
        }
        if (canonical) {
            std::cerr << "[INFO MINED] Exact block is already canonical.\n";
            return true;
        }
        std::cerr << "[STALE MINED] Rejecting solved block on an old height; the miner must rebuild from the active "
                     "tip.\n";
        return false;
    }
    if (block.index > size) {
        std::cerr << "[STALE MINED] Rejecting future local template at height " << index << "; expected " << size
                  << ".\n";
        return false;
    }
    if (block.index >= 1) {
        try {
            if (block.previousHash != getLastBlock().hash) {
                std::cerr << "[STALE MINED] Solved block no longer extends the active tip. Rebuilding the mining "
                             "template.\n";
                return false;
            }
        } catch (const std::exception& e) {
            std::cerr << "[ERROR MINED] Cannot read active tip: " << e.what() << "\n";
            return false;
        }
    }
    if (!addBlock(block)) {
        std::cerr << "[ERROR MINED] Block #" << index << " was not accepted by the consensus gate.\n";
        return false;
    }
    try {
        if (getBlockByIndex(block.index).hash != block.hash) {
            std::cerr << "[FORK MINED] Local block lost fork choice before confirmation. Rebuilding the mining "
                         "template.\n";
            return false;
        }
    } catch (const std::exception& e) {
        std::cerr << "[ERROR MINED] Accepted block is not readable: " << e.what() << "\n";
        return false;
    }
    std::cerr << "[SUCCESS MINED] Block #" << index << " is canonical; new chain size: " << getChainSize() << "\n";
    const int64_t reward = getBlockReward(block.index);
    DebugLog::getInstance().log("miner", "Block #" + index + " MINED! Reward: " + std::to_string(reward / 1000000000) +
                                             "." + std::to_string((reward % 1000000000) / 100000000) + " ORV");
    return true;
}
