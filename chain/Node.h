// Node: the chain state of the process. It owns the LevelDB store of the
// block chain, the active tip, the UTXO set, the mempool with its deferred
// relay bookkeeping, the orphan pool, the ban list, the light-wallet snapshot,
// the total mined supply and the ChainGuard model with its thread. One per
// process; the daemon builds it first and destroys it last.
//
// Lock order: stateRepairMutex, chainMutex (recursive), utxoMutex,
// mempoolMutex. Fork resolution: chainMutex, orphanMutex, then utxoMutex,
// mempoolMutex or orphanStats' mutex. banMutex, miningAddressMutex,
// chainGuardMutex and the orphan statistics' mutex are leaves;
// banFileMutex is taken alone or just before banMutex. The network
// is called only after every chain-state lock has been released. Where more
// than one of chainMutex, utxoMutex and mempoolMutex is taken at once, it is
// through the guards of chain/ChainStateLock.h, which fix that order.
//
// Threads: the node starts one, the ChainGuard thread (runChainGuard), from
// its constructor as the last start-up step when the model is ready; the
// destructor wakes it through chainGuardStop and chainGuardCv and joins it.
// It takes chainMutex (for the tip and the stored blocks, with the model's
// own mutex inside it) and chainGuardMutex for its waits, nothing else.
// The pools it owns have helper threads of their own that touch no chain
// state: the signature checks' workers and the state root's tree-level
// helpers (started on the first large root, joined when the node goes).
// Every other caller is a thread of the network node, the daemon or the
// miner, which reach the chain state only through the methods below.
//
// Each method's comment ends with its lock rule: "Takes:" the locks it takes
// itself, in order; "Requires: caller holds" the locks it expects held;
// "Excludes:" the locks its caller must not hold. "The network" means the
// locks that ChainNetwork's implementation takes.
//
// The operations are split by concern over the node_*.cpp files named in
// the section headings.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chain/ActiveUtxoSet.h"
#include "chain/BanEntry.h"
#include "chain/bans/BanTableBounds.h"
#include "chain/ChainNetwork.h"
#include "chain/ChainStore.h"
#include "chain/NodeRecords.h"
#include "chain/OrphanEviction.h"
#include "chain/OrphanStatistics.h"
#include "chain/RecentHeaders.h"
#include "chain/RefusedBlocks.h"
#include "chain/forks/BranchJudgements.h"
#include "chain/SignatureCheckPool.h"
#include "chain/utxo/TreeLevelPool.h"
#include "chain/UTXO.h"
#include "consensus/AI_Neural_Link.h"
#include "consensus/Block.h"
#include "consensus/Transaction.h"

class Wallet;
class TransactionChecks;

class Node {
public:
    enum RuntimeMode : int {
        CHAINGUARD_ENABLED = 0,
        CHAINGUARD_DISABLED = 1,  // every value but 0 behaves like this one
    };

    // The description of a UTXO snapshot.
    struct UtxoSnapshotInfo {
        int32_t height = -1;          // -1 when there is none
        std::string blockHash;        // 64 lowercase hex
        std::string utxoRoot;         // 64 lowercase hex
        std::string cumulativeWork;   // decimal; empty when read from snapshot bytes alone
        uint64_t utxoCount = 0;
    };

    // Opens a store in a directory; the production opener is LevelDB. Null
    // with the status text in the second argument when it cannot be opened.
    using StoreOpener = std::function<std::unique_ptr<ChainStore>(const std::string& path, std::string& errorText)>;

    // ---- Construction and shut-down (chain/node_lifecycle.cpp) --------------------
    // The chain state in getHomePath("orvane") with ChainGuard.
    // Takes: every chain-state lock, one start-up step at a time, before any other
    // thread can reach the node; starts the ChainGuard thread last.
    Node();
    // The same with the given mode.
    // Takes: every chain-state lock, one start-up step at a time, before any other
    // thread can reach the node; starts the ChainGuard thread last.
    explicit Node(RuntimeMode mode);
    // The chain state in `path`; throws std::runtime_error when it cannot
    // be brought up, and then nothing it acquired stays open.
    // Takes: every chain-state lock, one start-up step at a time, before any other
    // thread can reach the node; starts the ChainGuard thread last.
    Node(const std::string& path, RuntimeMode mode);
    // The same with another store (tests put a failing store here).
    // Takes: every chain-state lock, one start-up step at a time, before any other
    // thread can reach the node; starts the ChainGuard thread last.
    Node(const std::string& path, RuntimeMode mode, const StoreOpener& openStore);
    // Joins the ChainGuard thread, caches the UTXO snapshot, the supply and the
    // mempool, closes the store and writes the ban list.
    // Takes: chainGuardMutex, then the locks of saveUTXOSet, then mempoolMutex,
    // then banMutex, one at a time.
    ~Node();

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    Node(Node&&) = delete;
    Node& operator=(Node&&) = delete;

    // ---- Store lookups and accessors (chain/store/node_store.cpp) -------------
    // The stored block at `height`; throws BlockNotFound ("Block not found: "
    // + height) when none is stored, StoreReadError when the store fails the
    // read, and the decoder's error for bytes that do not decode.
    // Takes: chainMutex.
    [[nodiscard]] Block getBlockByIndex(int height) const;
    // What the stored block at `height` says before its transactions, none of
    // which is built; throws as getBlockByIndex.
    // Takes: chainMutex.
    [[nodiscard]] EncodedBlockHeader getBlockHeaderByIndex(int height) const;
    // The stored block the hash index names; throws "Block not found by hash"
    // (BlockNotFound) when it names none, and what getBlockByIndex throws.
    // Takes: chainMutex.
    [[nodiscard]] Block getBlockByHash(const std::string& hash) const;
    // The stored block that holds the transaction; throws "Transaction not found"
    // when the index names none.
    // Takes: chainMutex.
    [[nodiscard]] Block getBlockByTxId(const std::string& txid) const;
    // Whether an id of the block's transactions is held by an active block:
    // its index record must name a height up to the tip whose block holds
    // the id. Throws StoreReadError when the index or that block cannot be read.
    // Requires: caller holds chainMutex.
    [[nodiscard]] bool blockHasActiveChainTransactionCollision(const Block& block) const;
    // Indexes the active chain by block hash unless the marker names the tip;
    // false after a line when a block cannot be read or the write fails.
    // Takes: chainMutex.
    [[nodiscard]] bool ensureBlockHashIndex();
    // Reads totalMined from the store; 0 with a line when the value is missing or
    // invalid.
    // Takes: none (start-up, before any other thread).
    void loadTotalMinedSupply();
    // Writes totalMined to the store; a failure is a line.
    // Requires: caller holds chainMutex, or no other thread reaches the node
    // (shut-down).
    void saveTotalMinedSupply();
    // A copy of the tip; throws std::runtime_error for an empty chain or a tip
    // never set.
    // Takes: chainMutex.
    [[nodiscard]] Block getLastBlock() const;
    // The same as getLastBlock.
    // Takes: chainMutex.
    [[nodiscard]] Block getLatestBlock() const;
    // The tip height plus one.
    // Takes: chainMutex.
    [[nodiscard]] int getChainSize() const;
    // Takes: chainMutex.
    [[nodiscard]] bool isChainEmpty() const;
    // The orvlings mined up to the tip.
    // Takes: chainMutex.
    [[nodiscard]] int64_t getTotalMined() const;
    // The tip's height and hash with its time, size, bits and the supply, copied
    // together.
    // Takes: chainMutex.
    [[nodiscard]] ChainDisplaySnapshot getChainDisplaySnapshot() const;
    // Takes: miningAddressMutex.
    void setMiningAddress(const std::string& address);
    // Takes: miningAddressMutex.
    [[nodiscard]] std::string getMiningAddress() const;
    // Attaches the network the node announces to (null detaches it); not owned.
    // Takes: none.
    void setNetworkNode(ChainNetwork* node);

    // ---- Genesis (chain/store/node_store.cpp) ----------------------------------
    // The built-in block 0.
    // Takes: none.
    [[nodiscard]] Block createAlphaBlock() const;

    // ---- Difficulty and reward (chain/validation/node_difficulty.cpp) ---------
    // The bits the block after the tip must carry (0x1e00ffff on an empty chain).
    // Takes: chainMutex.
    [[nodiscard]] uint32_t getNextBits() const;
    // The retargeted bits of the block at last.index + 1, a multiple of 2016;
    // history is read from `historyOverrides` (may be null) before the store.
    // Lookup errors pass through.
    // Takes: chainMutex, for each stored block it reads.
    [[nodiscard]] uint32_t expectedBitsAtRetarget(const Block& last, const std::map<int, Block>* historyOverrides) const;
    // The subsidy in orvlings that the coinbase at `height` may claim.
    // Takes: none.
    [[nodiscard]] int64_t getBlockReward(int height) const;
    // The timestamp of the block the store holds at `height`: from the
    // recent headers of the active chain when they hold it, so the median
    // time past and the retarget decode no stored block; otherwise read as
    // getBlockByIndex reads it, and kept among the recent headers when it
    // lies within their reach. Throws what getBlockByIndex throws.
    // Takes: chainMutex.
    [[nodiscard]] int64_t storedBlockTime(int height) const;
    // How far below the tip the recent headers reach: the retarget's
    // earliest window starts 2015 + 10 heights below it.
    static constexpr int32_t kRecentHeaderReach = Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS + 10;

    // ---- Block storage (chain/store/node_save_block.cpp) -----------------------
    // Writes the accepted tip block with its indexes, the tip height, the new
    // supply and the audit markers in one batch; false (store unchanged) when
    // the supply limit would be passed or the write fails. A write that
    // reports a failure but is found in the store (its tip record and block
    // read back) counts as done. Memory is untouched.
    // Takes: chainMutex.
    [[nodiscard]] bool saveBlock(const Block& block);
    enum class SaveResult { Saved, Refused, StoreFailed };
    // The same, telling a refusal of the block (the supply limit) from a
    // failed write, which says nothing about the block.
    // Takes: chainMutex.
    [[nodiscard]] SaveResult saveBlockReporting(const Block& block);

    // ---- Block acceptance (chain/validation/node_block_acceptance.cpp) ---------
    // True when the block is in the active chain at its height, accepted now
    // or held already; false when refused or parked as an orphan. `source`
    // names the sending peer's IP for the orphan pool's fair shares (empty
    // for the node itself). Exceptions from validation, storage or the orphan
    // pool pass through after both chain-state locks are released.
    // Takes: chainMutex, then orphanMutex (a parked block) or utxoMutex and
    // mempoolMutex (an accepted one), then what tryConnectOrphans takes, and last
    // the network with every chain-state lock released; the caller holds none.
    [[nodiscard]] bool addBlock(const Block& block, const std::string& source = {});
    // What addBlock did with the block: added to the active chain, held
    // already, parked as an orphan, refused as invalid, or not stored because
    // the store failed the write. StoreFailed is no verdict on the block or
    // its sender: memory is untouched and the same block may be offered again.
    enum class AddOutcome { Added, AlreadyHeld, Parked, Refused, StoreFailed };
    // addBlock with its outcome; addBlock is true for Added and AlreadyHeld.
    // Takes: what addBlock takes; the caller holds none.
    [[nodiscard]] AddOutcome addBlockReporting(const Block& block, const std::string& source = {});
    // True iff the locally mined block is, afterwards, the block stored at
    // its height; stale and future work is refused before addBlock runs.
    // Takes: what repairActiveChainStateIfNeeded and then addBlock take; the
    // caller holds none.
    [[nodiscard]] bool acceptMinedBlock(const Block& block);

    // ---- Transaction validation (chain/validation/node_transaction_validation.cpp)
    // Judges a non-coinbase transaction against `view` for the block at
    // `height` (negative: the block after the tip) at time `now` (below 1:
    // the clock) and applies it to the view on success; false with one reason
    // line otherwise. Throws for a transaction beyond the record limits, and
    // on an empty chain with a negative height.
    // Takes: chainMutex, only to read the tip when `height` is negative.
    [[nodiscard]] bool isTransactionValid(const Transaction& tx, std::map<UTXOPointer, UTXOInfo>& view, int height,
                                          int64_t now) const;
    // The same, taking the id and each witness's signature verdict from
    // `checks` (may be null) where it holds them, made ahead on the check
    // pool; the result and the lines written are those of the call above.
    // Takes: chainMutex, only to read the tip when `height` is negative.
    [[nodiscard]] bool isTransactionValid(const Transaction& tx, std::map<UTXOPointer, UTXOInfo>& view, int height,
                                          int64_t now, TransactionChecks* checks) const;
    // The length of the transaction's encoding; throws what the encoder throws.
    // Takes: none.
    [[nodiscard]] uint64_t calculateTransactionSize(const Transaction& tx) const;

    // ---- UTXO set and state root (chain/utxo/node_utxo.cpp) ----------------------
    // The state root of `set` (64 lowercase hex); throws "Cannot commit malformed UTXO entry".
    // Takes: none.
    [[nodiscard]] static std::string calculateUtxoRoot(const std::map<UTXOPointer, UTXOInfo>& set);
    // Applies the block's transactions to `set` in place; reads no member and checks nothing.
    // Takes: none.
    void applyBlockToUTXOSet(const Block& block, std::map<UTXOPointer, UTXOInfo>& set) const;
    // The root of the active set after a block that extends the tip; throws
    // "Cannot build state root from a stale mining template" for any other block.
    // Takes: chainMutex, utxoMutex.
    [[nodiscard]] std::string calculatePostBlockUtxoRoot(const Block& block) const;

    // ---- UTXO snapshots (chain/utxo/node_snapshot.cpp) -------------------------
    // The "OUTX" snapshot of the active set at the tip, repaired first when it
    // drifted from the tip's state root; throws std::runtime_error when none can be made.
    // Takes: chainMutex, utxoMutex; when the set drifted, what
    // repairActiveChainStateIfNeeded takes, then chainMutex, utxoMutex again.
    [[nodiscard]] std::string exportUtxoSnapshot();
    // Caches the snapshot of the active set in the store (deletes it for an
    // empty chain); a failure is written to stderr, never thrown.
    // Takes: chainMutex, then what exportUtxoSnapshot takes.
    void saveUTXOSet();
    // Restores utxoSet at start-up from the cached snapshot; false (the caller
    // replays the chain) when it is missing, stale, invalid or the supply disagrees.
    // Takes: chainMutex, then what importUtxoSnapshot takes, then utxoMutex.
    [[nodiscard]] bool loadUTXOSet();
    // Reads and checks a snapshot; false, with `out` empty and `info` reset, on any fault.
    // Takes: none.
    [[nodiscard]] static bool parseUtxoSnapshot(const std::string& bytes, std::map<UTXOPointer, UTXOInfo>& out,
                                                UtxoSnapshotInfo& info);
    // Replaces utxoSet with a snapshot anchored at the stored tip; false leaves it as it was.
    // Takes: chainMutex, then utxoMutex.
    [[nodiscard]] bool importUtxoSnapshot(const std::string& bytes);

    // ---- Light-wallet state (chain/wallet_views/node_light_wallet.cpp) -------------
    // Fills `info` with the light-wallet state when it is usable; false with `info` reset otherwise.
    // Takes: chainMutex, utxoMutex.
    [[nodiscard]] bool getLightWalletSnapshotInfo(UtxoSnapshotInfo& info) const;
    // True when the light-wallet state is installed above the tip and not empty.
    // Takes: chainMutex, utxoMutex.
    [[nodiscard]] bool hasUsableLightWalletState() const;
    // Installs a peer's snapshot as the light-wallet state after checking it
    // against its authenticated `anchor`; true also when the same anchor is
    // installed already or the active chain has reached its height.
    // Takes: chainMutex, then utxoMutex, then, with chainMutex still held, what
    // revalidateMempoolAfterStateRecovery takes.
    [[nodiscard]] bool installLightWalletSnapshot(const std::string& snapshot, const Block& anchor,
                                                  const std::string& cumulativeWork);

    // ---- Block validation (chain/validation/node_block_validation.cpp) ---------
    // True iff `block` is valid as the child of `previous` on top of `utxo`,
    // which then holds the state after the block (on false it holds part of
    // the block: pass a copy). Writes the reason of a refusal; a failing
    // non-coinbase transaction's id goes to *failedTxId. `historyOverrides`
    // replaces stored blocks by height for the retarget and median time.
    // Throws what the block encoder, an id calculation, transaction
    // validation or the reward throw, and StoreReadError when a read of the
    // stored history fails (no verdict on the block).
    // Requires: caller holds chainMutex, and utxoMutex when `utxo` is the active
    // set.
    [[nodiscard]] bool isBlockValid(const Block& block, const Block& previous, std::map<UTXOPointer, UTXOInfo>& utxo,
                                    std::string* failedTxId = nullptr,
                                    const std::map<int, Block>* historyOverrides = nullptr) const;
    // The same on a working view of a set: on true the view holds the block's
    // changes, ready to commit; on false discard it.
    // Requires: caller holds chainMutex, and utxoMutex when the view is over the
    // active set.
    [[nodiscard]] bool isBlockValid(const Block& block, const Block& previous, UtxoOverlay& view,
                                    std::string* failedTxId = nullptr,
                                    const std::map<int, Block>* historyOverrides = nullptr) const;

    // ---- Full-chain audit (chain/startup/node_chain_audit.cpp) -------------------
    // Replays the stored chain from block 0; on success installs the replayed
    // set and supply and marks the tip audited. False with a line otherwise.
    // Takes: chainMutex, utxoMutex.
    [[nodiscard]] bool isChainValid();

    // ---- Consensus self-checks (chain/validation/node_consensus_checks.cpp) ------
    // CRC-32 of the consensus constants and the genesis identity.
    // Takes: none.
    [[nodiscard]] static uint32_t calculateConsensusChecksum();
    // "1.0.0-beta-" and the checksum in lowercase hex.
    // Takes: none.
    [[nodiscard]] static std::string getConsensusVersion();
    // Takes: none.
    [[nodiscard]] bool validateConsensusParameters() const;  // always true
    // The total the subsidy schedule pays out.
    // Takes: none.
    [[nodiscard]] int64_t calculateTheoreticalMaxSupply() const;
    // totalMined within the subsidy schedule's total.
    // Takes: chainMutex.
    [[nodiscard]] bool validateChainParameters() const;
    // The tip copies and its index fits the chain size (an empty chain passes).
    // Takes: chainMutex.
    [[nodiscard]] bool validateChainConsistency() const;
    // The three checks above in order, with their report; never throws.
    // Takes: chainMutex.
    [[nodiscard]] bool validateConsensusIntegrity();

    // ---- Start-up audits (chain/startup/node_audits.cpp) ---------------------------
    // Height of the first block repeating a transaction id, or -1; lookup errors pass through.
    // Takes: chainMutex.
    [[nodiscard]] int32_t findFirstDuplicateTransactionHeight() const;
    // Height of the first block failing a strict replay (state root included),
    // or -1. Never throws for a block; throws StoreReadError, naming the
    // height, when the store fails a read, since that says nothing of the block.
    // Takes: chainMutex.
    [[nodiscard]] int32_t findFirstUtxoStateRootMismatchHeight() const;

    // ---- Mempool admission and accessors (chain/mempool/node_mempool_admission.cpp)
    // Admits a transaction into the mempool: limits, a view of its inputs,
    // full validation with no lock held, then insertion after a re-check that
    // nothing it relied on changed. True when admitted or already present;
    // false when refused. Sent to the network at once unless `relayNow` is
    // false or it spends a transaction still waiting for deferred relay.
    // Takes: mempoolMutex, then chainMutex, utxoMutex, mempoolMutex, twice, then
    // the network to relay; a caller may hold chainMutex, no other chain-state
    // lock.
    [[nodiscard]] bool addPendingTransaction(const Transaction& tx, bool relayNow);
    // The number of mempool transactions.
    // Takes: mempoolMutex.
    [[nodiscard]] size_t getMempoolSize() const;
    // A copy of the mempool in admission order.
    // Takes: mempoolMutex.
    [[nodiscard]] std::vector<Transaction> getPendingTransactions() const;
    // The sum of the mempool's encoded sizes.
    // Throws std::runtime_error "Mempool byte accounting exceeds local limit"
    // when a size is 0 or the sum passes the mempool's byte budget.
    // Requires: caller holds mempoolMutex.
    [[nodiscard]] uint64_t calculatePendingTransactionBytesUnsafe() const;

    // ---- Deferred relay (chain/mempool/node_deferred_relay.cpp) -----------------
    // Up to 4 queued transactions (10 MiB together) that are not in flight,
    // parents before children, now marked in flight; carries the generation
    // and the ids of the whole mempool.
    // Takes: mempoolMutex.
    [[nodiscard]] DeferredRelayBatch takeDeferredRelayBatch();
    // Queues the mempool parents of a mempool transaction; nothing for
    // another generation or an id the mempool does not hold.
    // Takes: mempoolMutex.
    void queueDeferredRelayParents(const std::string& txid, uint64_t generation);
    // Ends one relay attempt: the id leaves the in-flight set, and the queue
    // too when relayed or no longer in the mempool. Nothing for another generation.
    // Takes: mempoolMutex.
    void finishDeferredRelay(const std::string& txid, uint64_t generation, bool relayed);
    // True when the generation is current and the id is queued, in flight and in the mempool.
    // Takes: mempoolMutex.
    [[nodiscard]] bool isDeferredRelayCurrent(const std::string& txid, uint64_t generation) const;

    // ---- Fee rules (chain/validation/node_fees.cpp) -------------------------------
    // Estimated encoded size of a transaction with these counts; 0 when a
    // count is negative or above 1000.
    // Takes: none.
    [[nodiscard]] int64_t estimateTransactionSize(int inputCount, int outputCount) const;
    // 20000 orvlings per started 1000 bytes; 0 for a size of 0 or below,
    // INT64_MAX beyond the largest size whose fee is representable.
    // Takes: none.
    [[nodiscard]] int64_t calculateMinimumFee(int64_t size) const;
    // 1.2 times the median minimum-fee rate of the mempool; 20.0 when empty.
    // Takes: mempoolMutex.
    [[nodiscard]] double getRecommendedFeePerByte() const;
    // The recommended rate times the size, never below the minimum fee.
    // Takes: mempoolMutex.
    [[nodiscard]] int64_t calculateRecommendedFee(int64_t size) const;
    // Inputs minus outputs, inputs priced through the base set and the
    // mempool's outputs; 0 for a coinbase or whenever it cannot be computed.
    // Takes: chainMutex, utxoMutex, mempoolMutex.
    [[nodiscard]] int64_t calculateTransactionFee(const Transaction& tx) const;

    // ---- Change policy and balances (chain/wallet_views/node_balances.cpp) ------
    // One mempool output that pays an address.
    struct MempoolSpendableOutput {
        std::string txid;
        uint32_t outputIndex = 0;
        int64_t amount = 0;
        bool isChange = false;

        [[nodiscard]] bool operator==(const MempoolSpendableOutput&) const = default;
    };
    // What the mempool spends from and pays to one address, over the base set
    // at `height` (-1 for a malformed address) whose tip is `tipHash`.
    struct MempoolAddressState {
        int32_t height = -1;
        std::string tipHash;
        int64_t pendingOutgoing = 0;
        int64_t pendingIncoming = 0;
        std::vector<UTXOPointer> spentOutpoints;
        std::vector<MempoolSpendableOutput> unconfirmedOutputs;

        [[nodiscard]] bool operator==(const MempoolAddressState&) const = default;
    };

    // The change policy at `height` with 6 confirmations and 200 for a coinbase.
    // Takes: none.
    [[nodiscard]] static bool isUtxoSpendable(const UTXOInfo& info, int height);
    // The single owner of the transaction's inputs, or empty (pending may be null).
    // Takes: none.
    [[nodiscard]] static std::string deriveChangeOwner(const Transaction& tx, const UTXOSet& base,
                                                       const UTXOSet* pending);
    // The mempool's outputs as unspent outputs created at `height`, with their change flags.
    // Takes: none.
    [[nodiscard]] static UTXOSet buildPendingOutputView(const UTXOSet& base, const std::vector<Transaction>& pending,
                                                        int height);
    // The spendable base balance of every owner; the mempool is not consulted.
    // Takes: chainMutex, utxoMutex.
    [[nodiscard]] std::map<std::string, int64_t> calculateBalances() const;
    // The address's balance after the mempool, split by state, with four
    // DEBUG lines; all zero for an empty address or no base set.
    // Takes: chainMutex, utxoMutex, mempoolMutex.
    [[nodiscard]] DetailedBalance getDetailedBalanceFor(const std::string& address) const;
    // The mempool's effect on one 40-lowercase-hex address; height -1 and
    // nothing else for any other text.
    // Takes: chainMutex, utxoMutex, mempoolMutex.
    [[nodiscard]] MempoolAddressState getMempoolAddressStateFor(const std::string& address) const;

    // ---- Spend quotes (chain/wallet_views/node_spend_quote.cpp) ------------------
    // Largest-first coin choice (at most 1000 inputs), fee and feasibility of
    // paying `amount` from the address; an amount of 0 quotes the largest
    // sendable amount. All zero for a negative amount, an empty address, no
    // base set or nothing spendable. Throws std::runtime_error "Invalid
    // spendable wallet total." when the spendable outputs pass the supply.
    // Takes: mempoolMutex alone, twice, then chainMutex, utxoMutex; the caller
    // holds none.
    [[nodiscard]] WalletSpendQuote quoteWalletSpend(const std::string& address, int64_t amount) const;
    // The quote's fee, feasible or not; 0 for an amount below 1 or an empty address.
    // Takes: what quoteWalletSpend takes.
    [[nodiscard]] int64_t estimateFeeForAmount(const std::string& address, int64_t amount) const;

    // ---- Address transaction view (chain/wallet_views/node_address_view.cpp) ----
    // One unsettled transaction of an address: in the mempool (0
    // confirmations, height -1) or in one of the last five blocks.
    struct PendingTransactionInfo {
        Transaction tx;
        int32_t confirmations = 0;
        int32_t blockHeight = -1;
        std::string status;
    };
    // The mempool transactions and those of the last five blocks that spend
    // from or pay the address, fewest confirmations first, then newest
    // first. Empty for an empty address or an empty chain.
    // Takes: chainMutex, utxoMutex, mempoolMutex.
    [[nodiscard]] std::vector<PendingTransactionInfo> getAllPendingTransactionsFor(const std::string& address) const;

    // ---- Payment building (chain/wallet_views/node_send_transaction.cpp) --------
    // Only HIGH changes anything: it doubles the quoted fee.
    enum class FeePriority : int { LOW = 0, NORMAL = 1, HIGH = 2 };
    using ProgressCallback = std::function<void(const std::string&)>;
    // Pays `amount` to `recipient` (40 hex, any case) from the payer's
    // spendable outputs, largest first, with `fee`; change from 100000
    // orvlings up goes back to the payer. One grouped hybrid witness signs
    // every input; both signatures and the whole transaction are checked
    // before admission with immediate relay. True when it entered the
    // mempool; false with its reason line otherwise. `progress` (may be
    // empty) gets short texts on the calling thread, never under a lock.
    // Exceptions of what it calls pass through after its locks are released.
    // Takes: what repairActiveChainStateIfNeeded takes, then chainMutex,
    // utxoMutex, mempoolMutex to choose the coins, then what
    // addPendingTransaction takes, the network included; the caller holds none.
    [[nodiscard]] bool sendTransaction(const Wallet& payer, const std::string& recipient, int64_t amount, int64_t fee,
                                       const ProgressCallback& progress, const std::string& message);
    // The same with the quoted fee, doubled for FeePriority::HIGH.
    // Takes: what quoteWalletSpend, then the form above, take; the caller
    // holds none.
    [[nodiscard]] bool sendTransaction(const Wallet& payer, const std::string& recipient, int64_t amount,
                                       FeePriority feePriority, const ProgressCallback& progress,
                                       const std::string& message);

    // ---- Orphan pool (chain/forks/node_orphans.cpp) -------------------------------
    // Pools a block that does not extend the tip once it passes every check a
    // block allows on its own; refuses it with one line otherwise. Keeps the
    // pool within MAX_ORPHAN_BLOCKS and MAX_ORPHAN_BYTES by evicting first
    // what lies beyond the tip's reach, then the blocks of a `source` (the
    // sender's IP; empty for none) over its fair share, then the oldest.
    // A block found invalid or given up by the pool a short while ago is
    // refused on sight; the sender of a block found invalid before, or of one
    // without a valid proof of work, gets a strike. `judgedBytes`, when not
    // 0, is the encoded size of a block whose own checks already passed.
    // Never throws for a bad block.
    // Takes: orphanMutex, then banMutex (a strike), then chainMutex, orphanMutex.
    void addOrphanBlock(const Block& block, const std::string& source = {}, size_t judgedBytes = 0);
    // True when a block with this hash waits in the pool.
    // Takes: orphanMutex.
    [[nodiscard]] bool hasOrphanBlock(const std::string& hash) const;
    // The pooled branch from the block above the active chain up to `orphan`,
    // followed by reference through pooled parents one height below each;
    // empty when that ancestry does not reach the active chain.
    // Requires: caller holds chainMutex, orphanMutex.
    [[nodiscard]] std::vector<Block> buildChainFromOrphan(const Block& orphan) const;

    // ---- Fork choice (chain/forks/node_fork_choice.cpp) ---------------------------
    // Connects the pooled child of the tip with the smallest hash; true when
    // it joined the chain. A child found invalid leaves the pool; one the
    // store failed for stays in it.
    // Requires: caller holds chainMutex, orphanMutex (it takes utxoMutex, and
    // mempoolMutex inside it).
    [[nodiscard]] bool trySimpleOrphanConnection();
    // The pooled branch whose work exceeds the active blocks it would replace
    // by the largest margin; empty when none does. Only branch tips not yet
    // judged unable to win are weighed: a judged one is left out until a
    // block joins it or the chain moves onto the block it waits for.
    // Requires: caller holds chainMutex, orphanMutex.
    [[nodiscard]] std::vector<Block> findBestCompetingChain() const;

    // ---- Reorganisation (chain/forks/node_reorganization.cpp) ---------------------
    // Replaces the active blocks above the branch's fork point with the branch
    // in one store batch when it carries strictly more work; returns the
    // losing blocks' transactions to the mempool. On false, *firstInvalid
    // (may be null) receives the position in `branch` of the block that was
    // found invalid, or branch.size() when the refusal concerns the branch as
    // a whole; *storeFault (may be null) is set when no verdict was reached
    // because the store failed a read or refused the switching write, so
    // the branch deserves another try.
    // Requires: caller holds chainMutex, orphanMutex (it takes utxoMutex, then
    // mempoolMutex).
    [[nodiscard]] bool performChainReorganization(const std::vector<Block>& branch, size_t* firstInvalid = nullptr,
                                                  bool* storeFault = nullptr);

    // ---- Fork resolution (chain/forks/node_fork_choice.cpp) -----------------------
    // Connects and reorganises from the pool until no pass makes progress,
    // announcing a new tip and writing its debug-log line after every lock
    // is released. A failed reorganisation purges the first invalid block and
    // its pooled descendants (the whole branch when no one block was at
    // fault) and remembers the invalid block; the valid blocks below it stay
    // candidates for the next pass. A reorganisation stopped by a store error
    // purges nothing and ends the pass. Deep stale branches age out first.
    // Takes: chainMutex, orphanMutex, and utxoMutex and mempoolMutex inside them;
    // then utxoMutex alone and the network with every chain-state lock released.
    void tryConnectOrphans();

    // The orphan pool's bounds: blocks, bytes, and bytes of one block.
    static constexpr size_t MAX_ORPHAN_BLOCKS = 65536;
    static constexpr size_t MAX_ORPHAN_BYTES = 134217728;
    static constexpr size_t MAX_ORPHAN_BLOCK_BYTES = 16777216;

    // ---- Persisted mempool (chain/mempool/node_mempool_store.cpp) ----------------
    // Store the whole mempool under "mempool_pending_transactions"; a failure
    // is written to stderr and leaves the stored value as it was, never thrown.
    // Takes: mempoolMutex.
    void savePendingTransactions();
    // The same, for a caller that holds the lock already.
    // Requires: caller holds mempoolMutex.
    void savePendingTransactionsUnlocked();
    // Start-up: reads the stored mempool (a damaged value is dropped whole),
    // then keeps what still validates against the tip and queues it for
    // relay. Never throws for what the store holds; throws StoreReadError,
    // with the mempool empty and the stored record untouched, when the
    // record or a transaction's index entry cannot be read, so the start is
    // refused rather than dropping pending payments.
    // Takes: chainMutex, utxoMutex, mempoolMutex.
    void loadPendingTransactions();

    // ---- Mempool cleaning and readmission (chain/mempool/node_mempool_clean.cpp) --
    // Drops what `block` confirmed or made unspendable, and stores the
    // mempool when something was dropped.
    // Requires: caller holds chainMutex, utxoMutex (it takes mempoolMutex).
    void cleanMempoolForBlock(const Block& block);
    // Takes the whole mempool out and admits it again against the current
    // state (relay deferred), clearing the light-wallet state when asked.
    // Takes: chainMutex, and inside it utxoMutex and mempoolMutex, then what
    // addPendingTransaction takes, then mempoolMutex.
    void revalidateMempoolAfterStateRecovery(bool clearLightWalletState);

    // ---- State recovery (chain/startup/node_recovery.cpp) -------------------------
    // Replays the stored blocks 0 .. tip and installs the result as utxoSet
    // and totalMined; throws std::runtime_error "Stored chain UTXO state root
    // mismatch; automatic reset is forbidden" when the result misses the
    // tip's state root (the replayed state is installed all the same). Store
    // errors other than a missing block pass through with memory unchanged.
    // Takes: chainMutex, utxoMutex.
    void rebuildUTXOSet();
    // True when utxoSet ends matching the tip's state root (or the chain is
    // empty), rebuilding in place or rewinding past the first stored block
    // with a wrong root; *repaired (may be null) tells whether this call
    // changed the state. Reports failure by false, never by an exception; a
    // store that fails a read ends it with store and memory unchanged.
    // Takes: stateRepairMutex, chainMutex, and inside them utxoMutex, mempoolMutex
    // as the rebuild, the rewind and the readmission need them.
    [[nodiscard]] bool repairActiveChainStateIfNeeded(bool* repaired = nullptr);
    // Cuts the active chain to `target` (-1 empties it) in one store batch,
    // keeping the removed blocks under quarantine keys when asked, and
    // installs the state replayed up to `target`. Every read, the replay
    // included, comes before the write: false, with store and memory
    // unchanged, for a target outside -1 .. tip, a failed read or a write the
    // store did not take (one found in the store counts as done). A replay
    // that misses the new tip's root is installed, then its mismatch
    // exception passes through.
    // Takes: chainMutex, and inside it utxoMutex, then the locks of saveUTXOSet
    // and revalidateMempoolAfterStateRecovery.
    [[nodiscard]] bool rewindToBlock(int32_t target, bool quarantine);

    // ---- Bans and strikes (chain/bans/node_bans.cpp) -----------------------------
    // True when the table holds a ban in force for the bare IP.
    // Takes: banMutex.
    [[nodiscard]] bool isBanned(const std::string& ip) const;
    // Copies of the entries whose ban is in force, in table order.
    // Takes: banMutex.
    [[nodiscard]] std::vector<std::pair<std::string, BanEntry>> getBannedPeers() const;
    // Bans the IP for the severity's length (0 s outside MINOR..SEVERE) and
    // rewrites "banlist.wpk". Beyond kMaxBansInMemory bans the lowest-ranked
    // one gives way (banOutranks).
    // Takes: banFileMutex, and banMutex inside it while the table is read.
    void banIp(const std::string& ip, BanSeverity level, const std::string& reason);
    // Counts a strike; the third and every later one bans MEDIUM. Beyond
    // kMaxStrikeCounters counters the one struck least recently is forgotten.
    // Takes: banMutex, then what banIp takes.
    void addStrike(const std::string& ip, const std::string& reason);
    // Replaces the table with the named file in the data directory; a file
    // that cannot be opened leaves the table as it is.
    // Takes: banMutex.
    void loadBanList(const std::string& fileName);
    // Writes the unexpired entries to the named file in the data directory
    // (see formatBanFile), replacing it whole; reports a failure on stderr,
    // never throws. banMutex is held only while the text is made, so the ban
    // test never waits for the disk.
    // Takes: banFileMutex, and banMutex inside it.
    void saveBanList(const std::string& fileName) const;
    // The file write of saveBanList at `now`.
    // Requires: caller holds banFileMutex (it takes banMutex).
    void writeBanFileUnlocked(const std::string& fileName, uint64_t now) const;
    // Drops the lowest-ranked bans (banOutranks; of equal ranks, the greater
    // address) while more than kMaxBansInMemory are held.
    // Requires: caller holds banMutex.
    void keepBansBoundedUnlocked(uint64_t now);

    // ---- ChainGuard driver (chain/startup/node_chainguard.cpp) --------------------
    // The eight training features (0..1024) of `block` over its parent;
    // throws what the block's encoding throws.
    // Takes: none.
    [[nodiscard]] std::array<int, 8> toNeuralFeatures(const Block& block, const Block& prev) const;
    // The ChainGuard thread body: replays the active chain into the model,
    // stores its checkpoint every 50 heights and at stop; returns once
    // chainGuardStop is set. Errors go to the model, never out.
    // Takes: chainMutex (the model's mutex inside it), chainGuardMutex.
    void runChainGuard();

    // ---- Members ----------------------------------------------------------------
    // The chain state itself: the tip, the mempool with its deferred-relay
    // sets, the store, the active UTXO set and the light-wallet state, the
    // mining address, the orphan pool, the ban table, the network link, the
    // mined supply and the ChainGuard model with its thread. Each names the
    // mutex that guards it.
    Block latestBlock;                                  // chainMutex; index -1 for an empty chain
    mutable std::recursive_mutex chainMutex;
    mutable RecentHeaders recentHeaders{kRecentHeaderReach};  // chainMutex; follows latestBlock on each use
    std::vector<Transaction> pendingTransactions;       // mempoolMutex; admission order
    uint64_t pendingTransactionBytes = 0;               // mempoolMutex
    std::unordered_set<std::string> deferredRelayQueue;     // mempoolMutex
    std::unordered_set<std::string> deferredRelayFamily;    // mempoolMutex; at most 5000
    std::unordered_set<std::string> deferredRelayInFlight;  // mempoolMutex
    uint64_t deferredRelayGeneration = 0;               // mempoolMutex
    mutable std::mutex mempoolMutex;
    std::unique_ptr<ChainStore> db;                     // internally synchronised
    // The threads that share the hashing of the state root's large tree
    // levels (the active set's roots, the audits); its own locks. Before
    // utxoSet, which uses it, so that it is built first and joined last.
    mutable TreeLevelPool treeLevelPool;
    ActiveUtxoSet utxoSet{&treeLevelPool};              // utxoMutex
    std::map<UTXOPointer, UTXOInfo> lightWalletUtxoSet; // utxoMutex
    int32_t lightWalletHeight = -1;                     // utxoMutex
    std::string lightWalletBlockHash;                   // utxoMutex
    std::string lightWalletUtxoRoot;                    // utxoMutex
    std::string lightWalletWork;                        // utxoMutex; decimal
    mutable std::mutex utxoMutex;
    mutable std::recursive_mutex stateRepairMutex;      // one state repair at a time; before chainMutex
    std::string miningAddress;                          // miningAddressMutex
    mutable std::mutex miningAddressMutex;
    std::string dbPath;                                 // set once
    std::multimap<std::string, Block> orphanBlocks;     // orphanMutex; keyed by previousHash
    std::unordered_map<std::string, std::multimap<std::string, Block>::iterator> orphanIndex;  // orphanMutex
    std::unordered_map<std::string, size_t> orphanSizes;  // orphanMutex
    size_t orphanBytes = 0;                             // orphanMutex
    std::unordered_map<std::string, OrphanOrigin> orphanOrigins;  // orphanMutex; by hash
    uint64_t orphanArrivals = 0;                        // orphanMutex; admissions so far
    mutable BranchJudgements orphanJudgements;          // orphanMutex (its tipsSinceJudged: chainMutex)
    RefusedBlocks refusedBlocks;                        // its own mutex; blocks not judged again
    mutable std::atomic<uint64_t> storeReadFailures{0};  // block reads the store failed; a verdict reached
                                                        // meanwhile may be the store's fault
    mutable std::mutex orphanMutex;
    OrphanStatistics orphanStats;                       // its own mutex
    std::unordered_map<std::string, BanEntry> banList;  // banMutex
    StrikeCounterAges strikeCounterAges;                // banMutex; the counters of banList
    mutable std::mutex banMutex;
    mutable std::mutex banFileMutex;                    // one ban-file write at a time; before banMutex
    std::atomic<ChainNetwork*> networkNode{nullptr};    // not owned
    int64_t totalMined = 0;                             // chainMutex
    std::unique_ptr<ChainGuardNeural> chainGuard;       // the model's own mutex
    std::atomic<bool> chainGuardStop{false};            // written under chainGuardMutex
    std::thread chainGuardThread;                       // runs runChainGuard; joined by the destructor
    std::mutex chainGuardMutex;
    std::condition_variable chainGuardCv;               // chainGuardMutex; wakes the thread for a block or the stop
    // The workers that make a block's transaction ids and witness signature
    // checks ahead of its validating thread; started with the chain state, joined when it goes.
    // Replaced (by a benchmark or test) only before the chain state is shared.
    std::unique_ptr<SignatureCheckPool> signatureCheckPool = std::make_unique<SignatureCheckPool>();

private:
    // ---- Start-up steps (chain/node_lifecycle.cpp runs them in order) -----------
    // Creates the database directory and opens the store; throws
    // "Failed to open LevelDB at <path>: <reason>" when it cannot be opened.
    // Takes: none (start-up).
    void openStore(const StoreOpener& openStore);
    // In CHAINGUARD_ENABLED mode only; a model that cannot initialise stays
    // in place, not ready, and the start goes on.
    // Takes: none (start-up).
    void createChainGuardModel(RuntimeMode mode);
    // Writes the consensus constants to stderr.
    // Takes: none.
    static void reportHardcoreConstants();
    // Writes the determinism report to stderr.
    // Takes: none.
    static void reportDeterminism();
    // Sets the tip from "latest_block_index", or from the blocks stored from
    // block 0 when that record is missing or unusable
    // (chain/startup/node_startup_tip.cpp).
    // Takes: chainMutex.
    void restoreTip();
    // Moves the tip over stored blocks that extend it and rewrites the tip
    // record when it moved (chain/startup/node_startup_tip.cpp).
    // Takes: chainMutex.
    void walkStoredSuccessors();
    // Installs the cached UTXO snapshot of the tip, or replays the chain
    // when the cache cannot be used; clears the set of an empty chain
    // (chain/utxo/node_snapshot.cpp). True when the replay contradicted the
    // tip's state root.
    // Takes: chainMutex and utxoMutex, a step at a time, as loadUTXOSet,
    // rebuildUTXOSet and saveUTXOSet do.
    [[nodiscard]] bool restoreUtxoSet();
    // Reloads the stored mempool with its two report lines
    // (chain/mempool/node_mempool_store.cpp).
    // Takes: what loadPendingTransactions takes, then mempoolMutex.
    void restorePendingTransactions();

    // ---- Orphan pool internals (chain/forks/node_orphans.cpp) ---------------------
    // Removes a pooled block from the pool's maps and lowers orphanBytes;
    // false when it is not pooled. Requires: caller holds orphanMutex.
    bool removeOrphanUnlocked(const std::string& hash);
    // Removes a pooled block and every pooled block built on it; returns how
    // many left. Requires: caller holds orphanMutex.
    uint64_t removeOrphanWithDescendantsUnlocked(const std::string& hash);
    // Marks every pooled branch tip at or above the pooled block `hash` for
    // judging. Requires: caller holds orphanMutex.
    void reopenBranchesFromUnlocked(const std::string& hash) const;
    // Removes a pooled block, remembers it as given up and counts it
    // discarded. Requires: caller holds orphanMutex.
    void giveUpOrphanUnlocked(const std::string& hash);
    // Brings the branch judgements up to the tip: the branches waiting on a
    // block that joined the active chain are judged again, every branch when
    // the chain moved otherwise than forward. Requires: caller holds
    // chainMutex, orphanMutex.
    void followTipInJudgementsUnlocked();
    // Gives up the pooled branches that cannot win, fork more than
    // kOrphanReach below the tip and have not grown for kStaleBranchAgeSeconds.
    // Requires: caller holds chainMutex, orphanMutex.
    void ageOutStaleBranchesUnlocked();
    // Runs every check a block allows on its own (committed header fields,
    // Merkle root, proof of work, encoded size); returns the encoded size, or
    // 0 after the refusal's line, with a strike for `source` (empty: none)
    // when the proof of work is not valid.
    // Takes: banMutex (a strike); no chain-state lock.
    [[nodiscard]] size_t judgeBlockOnItsOwn(const Block& block, const std::string& source);
    // True, after its line, when the block was found invalid before (with a
    // strike for `source`), or, for the pool (`forPool`), was given up by it
    // a short while ago.
    // Takes: the refusal memory's mutex, then banMutex (a strike).
    [[nodiscard]] bool refuseRememberedBlock(const Block& block, const std::string& source, bool forPool);
    // Remembers a block as invalid when no store read failed since
    // `storeFailuresBefore` and the verdict speaks for its hash.
    // Takes: none (the memory's own mutex).
    void rememberInvalidBlock(const Block& block, uint64_t storeFailuresBefore);
    // Evicts pooled blocks until the pool is within its bounds, each with
    // its line and counted discarded. Requires: caller holds chainMutex, orphanMutex.
    void evictOrphansOverBoundsUnlocked();
    // The hashes of the pooled blocks that cannot matter
    // (chain/forks/node_orphan_reach.cpp): more than kOrphanReach above the
    // tip, or on a branch that forks more than kOrphanReach below it and
    // carries no more work than the active blocks above its fork (or does
    // not reach the active chain at all). A store error keeps a branch in
    // reach. Requires: caller holds chainMutex, orphanMutex.
    [[nodiscard]] std::unordered_set<std::string> orphansBeyondReachUnlocked() const;

    // ---- Reorganisation aftermath (chain/forks/node_reorganization.cpp) ----------
    // Installs the state of a branch whose switching batch the store holds:
    // set, supply and tip together, with the light-wallet state cleared; on
    // a failure memory is repaired from the store.
    // Requires: caller holds chainMutex (it takes utxoMutex).
    void commitSwitchInMemory(UTXOSet utxo, int64_t total, const Block& tip);
    // Whether the store's tip record and block name `tip` (the record alone
    // for an empty chain); false, with a line, when the store cannot be read.
    // Requires: caller holds chainMutex.
    [[nodiscard]] bool storeHoldsTip(const Block& tip) const;
    // Makes tip, supply and UTXO set those of the chain the store holds,
    // all three together, after a reorganisation whose memory update failed
    // or whose switching write reported a failure the store did not keep
    // to. False, with memory unchanged, when the store cannot be read or its
    // chain does not replay to its tip's root.
    // Requires: caller holds chainMutex (it takes utxoMutex).
    [[nodiscard]] bool repairMemoryFromStore();
    // Empties the mempool and admits again, with relay deferred, the losing
    // blocks' payments and the former mempool, minus what the branch holds.
    // Requires: caller holds chainMutex, orphanMutex (it takes mempoolMutex, then
    // what addPendingTransaction takes).
    void returnDisconnectedTransactions(const std::vector<Block>& oldSuffix, const std::vector<Block>& branch);

    // ---- Debug log (chain/validation/node_block_acceptance.cpp) ------------------
    // Appends the "UpdateTip" line of a new tip to debug.wpk, after the lock
    // that installed the tip is released.
    // Takes: utxoMutex, after asking the network for its best height; the caller
    // holds no chain-state lock.
    void logNewTip(const Block& tip) const;

    // ---- Mempool reload (chain/mempool/node_mempool_store.cpp) -------------------
    // Keeps the reloaded transactions that still validate against the tip,
    // in order, and queues every kept one for deferred relay. Throws
    // StoreReadError, keeping nothing, when a transaction index read fails.
    // Requires: caller holds chainMutex, utxoMutex, mempoolMutex.
    void keepReloadedTransactionsUnlocked(std::vector<Transaction> loaded);

    // ---- Replayed UTXO state (chain/startup/node_recovery.cpp) --------------------
    // The UTXO set and supply that the stored blocks 0 .. tip give, replayed
    // without touching the active state; the replay ends early at the first
    // height with no stored block. Other lookup errors pass through.
    struct ReplayedUtxoState {
        UTXOSet set;
        int64_t mined = 0;
    };
    // Takes: chainMutex.
    [[nodiscard]] ReplayedUtxoState replayUtxoState(int32_t tip) const;
    // Installs a whole UTXO set and its supply as the active state: the one
    // place where a replayed set (a rebuild, a rewind, the full audit, a
    // reorganisation's branch) or an imported snapshot replaces utxoSet, so
    // that whatever is derived from the set is renewed with it.
    // Requires: caller holds chainMutex, utxoMutex.
    void installUtxoState(UTXOSet set, int64_t mined);

    // ---- Rewind (chain/startup/node_recovery.cpp) ----------------------------------
    // Fills `batch` with the rewind's deletions, quarantine puts and tip
    // records, and `newTip` with the stored block at `target` (an empty tip
    // for -1). False after its line when the new tip cannot be read; throws
    // StoreReadError when the store fails the read of a block to remove or keep.
    // Requires: caller holds chainMutex.
    [[nodiscard]] bool collectRewindBatch(int32_t target, bool quarantine, StoreBatch& batch, Block& newTip) const;
    // Sets each of `removedIds` that a block at heights 0 .. target also
    // holds to the highest such height, and puts its "tx_" record back into
    // `batch`. Throws StoreReadError when the store fails a read.
    // Requires: caller holds chainMutex.
    void reindexKeptTransactions(int32_t target, std::unordered_map<std::string, int32_t>& removedIds,
                                 StoreBatch& batch) const;
    // After a rewind has installed its new tip: the snapshot cache and the
    // two audit markers, or the markers' removal for an empty chain.
    // Requires: caller holds chainMutex (saveUTXOSet takes utxoMutex inside it).
    void markRewoundTip();

    // ---- Mempool internals (chain/mempool/node_deferred_relay.cpp) ---------------
    // The ids of every mempool transaction.
    // Requires: caller holds mempoolMutex.
    [[nodiscard]] std::unordered_set<std::string> pendingTransactionIdsUnlocked() const;
    // Drops from the three deferred-relay sets every family member whose
    // transaction is not among `mempoolIds`.
    // Requires: caller holds mempoolMutex.
    void pruneDeferredRelayFamilyUnlocked(const std::unordered_set<std::string>& mempoolIds);

    // ---- Start-up steps, continued (chain/startup/node_startup_steps.cpp) --------
    // Also run in order by the constructor, before any other thread can reach
    // the node; each takes the chain-state locks it needs itself.
    // Rewinds below the first block that repeats a transaction id, keeping
    // the removed blocks in quarantine.
    // Takes: chainMutex, then what rewindToBlock takes.
    void rewindPastRepeatedTransactionIds();
    // Installs the cached UTXO snapshot or replays the chain; true when the
    // replay contradicted the tip's state root and the root audit must run.
    // Takes: what restoreUtxoSet takes.
    [[nodiscard]] bool restoreUtxoStateForStart();
    // Binds the database to the compiled consensus constants and the chain
    // identity, or throws after a framed report
    // (chain/startup/node_consensus_lock.cpp).
    // Takes: chainMutex.
    void lockConsensusParameters();
    // Checks the consensus constants and the chain parameters; throws after its
    // report when they fail.
    // Takes: chainMutex.
    void requireConsensusIntegrity();
    // Block 0 equals the built-in one and the block-hash index is complete.
    // Takes: chainMutex.
    void verifyStoredGenesisAndHashIndex();
    // The two replay audits, each skipped when its marker names the tip.
    // Takes: chainMutex, then what rewindToBlock takes.
    void auditUtxoRootsOnce(bool forced);
    // Takes: chainMutex, utxoMutex.
    void auditProofOfWorkOnce();
    // Takes: none.
    static void reportReady();
    // Starts the ChainGuard thread when the model is ready.
    // Takes: none.
    void startChainGuardThread();

    // ---- Shut-down steps (chain/node_lifecycle.cpp) -------------------------------
    // Sets chainGuardStop, wakes the thread and joins it.
    // Takes: chainGuardMutex.
    void stopChainGuardThread();
    // Takes: none (shut-down, after the ChainGuard thread is joined).
    void closeStore();
};
