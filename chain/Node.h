// Node: the chain state of the process. It owns the LevelDB store of the
// block chain, the active tip, the UTXO set, the mempool with its deferred
// relay bookkeeping, the orphan pool, the ban list, the light-wallet snapshot,
// the total mined supply and the ChainGuard model with its thread. One per
// process; the daemon builds it first and destroys it last.
//
// Lock order: stateRepairMutex, chainMutex (recursive), utxoMutex,
// mempoolMutex. Fork resolution: chainMutex, orphanMutex, then utxoMutex,
// mempoolMutex or orphanStats' mutex. banMutex, miningAddressMutex,
// chainGuardMutex and the orphan statistics' mutex are leaves. The network
// is called only after every chain-state lock has been released.
//
// The operations are split by concern over the node_*.cpp files.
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
#include "chain/ChainNetwork.h"
#include "chain/ChainStore.h"
#include "chain/NodeRecords.h"
#include "chain/OrphanEviction.h"
#include "chain/OrphanStatistics.h"
#include "chain/UTXO.h"
#include "consensus/AI_Neural_Link.h"
#include "consensus/Block.h"
#include "consensus/Transaction.h"

class Wallet;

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

    // The chain state in getHomePath("orvane") with ChainGuard.
    Node();
    explicit Node(RuntimeMode mode);
    // The chain state in `path`; throws std::runtime_error when it cannot
    // be brought up, and then nothing it acquired stays open.
    Node(const std::string& path, RuntimeMode mode);
    // The same with another store (tests put a failing store here).
    Node(const std::string& path, RuntimeMode mode, const StoreOpener& openStore);
    ~Node();

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    Node(Node&&) = delete;
    Node& operator=(Node&&) = delete;

    // ---- Store lookups and accessors --------------------------------------
    // The stored block at `height`; throws "Block not found: " + height when
    // none is stored, StoreReadError when the store fails the read, and the
    // decoder's error for bytes that do not decode.
    [[nodiscard]] Block getBlockByIndex(int height) const;
    [[nodiscard]] Block getBlockByHash(const std::string& hash) const;
    [[nodiscard]] Block getBlockByTxId(const std::string& txid) const;
    [[nodiscard]] bool blockHasActiveChainTransactionCollision(const Block& block) const;
    [[nodiscard]] bool ensureBlockHashIndex();
    void loadTotalMinedSupply();
    void saveTotalMinedSupply();
    [[nodiscard]] Block getLastBlock() const;
    [[nodiscard]] Block getLatestBlock() const;
    [[nodiscard]] int getChainSize() const;
    [[nodiscard]] bool isChainEmpty() const;
    [[nodiscard]] int64_t getTotalMined() const;
    [[nodiscard]] ChainDisplaySnapshot getChainDisplaySnapshot() const;
    void setMiningAddress(const std::string& address);
    [[nodiscard]] std::string getMiningAddress() const;
    void setNetworkNode(ChainNetwork* node);

    // ---- Genesis ------------------------------------------------------------
    [[nodiscard]] Block createAlphaBlock() const;

    // ---- Difficulty and reward ----------------------------------------------
    // The bits the block after the tip must carry (0x1e00ffff on an empty chain).
    [[nodiscard]] uint32_t getNextBits() const;
    // The retargeted bits of the block at last.index + 1, a multiple of 2016;
    // history is read from `historyOverrides` (may be null) before the store.
    // Lookup errors pass through.
    [[nodiscard]] uint32_t expectedBitsAtRetarget(const Block& last, const std::map<int, Block>* historyOverrides) const;
    // The subsidy in orvlings that the coinbase at `height` may claim.
    [[nodiscard]] int64_t getBlockReward(int height) const;

    // ---- Block storage --------------------------------------------------------
    // Writes the accepted tip block with its indexes, the tip height, the new
    // supply and the audit markers in one batch; false (store unchanged) when
    // the supply limit would be passed or the write fails. Memory is untouched.
    [[nodiscard]] bool saveBlock(const Block& block);

    // ---- Block acceptance -----------------------------------------------------
    // True when the block is in the active chain at its height, accepted now
    // or held already; false when refused or parked as an orphan. `source`
    // names the sending peer's IP for the orphan pool's fair shares (empty
    // for the node itself). Exceptions from validation, storage or the orphan
    // pool pass through after both chain-state locks are released.
    [[nodiscard]] bool addBlock(const Block& block, const std::string& source = {});
    // True iff the locally mined block is, afterwards, the block stored at
    // its height; stale and future work is refused before addBlock runs.
    [[nodiscard]] bool acceptMinedBlock(const Block& block);

    // ---- Transaction validation ---------------------------------------------
    // Judges a non-coinbase transaction against `view` for the block at
    // `height` (negative: the block after the tip) at time `now` (below 1:
    // the clock) and applies it to the view on success; false with one reason
    // line otherwise. Throws for a transaction beyond the record limits, and
    // on an empty chain with a negative height.
    [[nodiscard]] bool isTransactionValid(const Transaction& tx, std::map<UTXOPointer, UTXOInfo>& view, int height,
                                          int64_t now) const;
    // The length of the transaction's encoding; throws what the encoder throws.
    [[nodiscard]] uint64_t calculateTransactionSize(const Transaction& tx) const;

    // ---- UTXO set, state root and snapshots --------------------------------
    // The state root of `set` (64 lowercase hex); throws "Cannot commit malformed UTXO entry".
    [[nodiscard]] static std::string calculateUtxoRoot(const std::map<UTXOPointer, UTXOInfo>& set);
    // Applies the block's transactions to `set` in place; reads no member and checks nothing.
    void applyBlockToUTXOSet(const Block& block, std::map<UTXOPointer, UTXOInfo>& set) const;
    // The root of the active set after a block that extends the tip; throws
    // "Cannot build state root from a stale mining template" for any other block.
    [[nodiscard]] std::string calculatePostBlockUtxoRoot(const Block& block) const;
    // The "OUTX" snapshot of the active set at the tip, repaired first when it
    // drifted from the tip's state root; throws std::runtime_error when none can be made.
    [[nodiscard]] std::string exportUtxoSnapshot();
    // Caches the snapshot of the active set in the store (deletes it for an
    // empty chain); a failure is written to stderr, never thrown.
    void saveUTXOSet();
    // Restores utxoSet at start-up from the cached snapshot; false (the caller
    // replays the chain) when it is missing, stale, invalid or the supply disagrees.
    [[nodiscard]] bool loadUTXOSet();
    // Reads and checks a snapshot; false, with `out` empty and `info` reset, on any fault.
    [[nodiscard]] static bool parseUtxoSnapshot(const std::string& bytes, std::map<UTXOPointer, UTXOInfo>& out,
                                                UtxoSnapshotInfo& info);
    // Replaces utxoSet with a snapshot anchored at the stored tip; false leaves it as it was.
    [[nodiscard]] bool importUtxoSnapshot(const std::string& bytes);
    // Fills `info` with the light-wallet state when it is usable; false with `info` reset otherwise.
    [[nodiscard]] bool getLightWalletSnapshotInfo(UtxoSnapshotInfo& info) const;
    // True when the light-wallet state is installed above the tip and not empty.
    [[nodiscard]] bool hasUsableLightWalletState() const;
    // Installs a peer's snapshot as the light-wallet state after checking it
    // against its authenticated `anchor`; true also when the same anchor is
    // installed already or the active chain has reached its height.
    [[nodiscard]] bool installLightWalletSnapshot(const std::string& snapshot, const Block& anchor,
                                                  const std::string& cumulativeWork);

    // ---- Block validation, the full-chain audit and the self-checks --------
    // True iff `block` is valid as the child of `previous` on top of `utxo`,
    // which then holds the state after the block (on false it holds part of
    // the block: pass a copy). Writes the reason of a refusal; a failing
    // non-coinbase transaction's id goes to *failedTxId. `historyOverrides`
    // replaces stored blocks by height for the retarget and median time.
    // Throws what the block encoder, an id calculation, transaction
    // validation or the reward throw.
    [[nodiscard]] bool isBlockValid(const Block& block, const Block& previous, std::map<UTXOPointer, UTXOInfo>& utxo,
                                    std::string* failedTxId = nullptr,
                                    const std::map<int, Block>* historyOverrides = nullptr) const;
    // The same on a working view of a set: on true the view holds the block's
    // changes, ready to commit; on false discard it.
    [[nodiscard]] bool isBlockValid(const Block& block, const Block& previous, UtxoOverlay& view,
                                    std::string* failedTxId = nullptr,
                                    const std::map<int, Block>* historyOverrides = nullptr) const;
    // Replays the stored chain from block 0; on success installs the replayed
    // set and supply and marks the tip audited. False with a line otherwise.
    [[nodiscard]] bool isChainValid();
    // CRC-32 of the consensus constants and the genesis identity.
    [[nodiscard]] static uint32_t calculateConsensusChecksum();
    // "1.0.0-beta-" and the checksum in lowercase hex.
    [[nodiscard]] static std::string getConsensusVersion();
    [[nodiscard]] bool validateConsensusParameters() const;  // always true
    [[nodiscard]] int64_t calculateTheoreticalMaxSupply() const;
    // totalMined within the subsidy schedule's total.
    [[nodiscard]] bool validateChainParameters() const;
    // The tip copies and its index fits the chain size (an empty chain passes).
    [[nodiscard]] bool validateChainConsistency() const;
    // The three checks above in order, with their report; never throws.
    [[nodiscard]] bool validateConsensusIntegrity();
    // Height of the first block repeating a transaction id, or -1; lookup errors pass through.
    [[nodiscard]] int32_t findFirstDuplicateTransactionHeight() const;
    // Height of the first block failing a strict replay (state root included),
    // or -1. Never throws for a block; throws StoreReadError, naming the
    // height, when the store fails a read, since that says nothing of the block.
    [[nodiscard]] int32_t findFirstUtxoStateRootMismatchHeight() const;

    // ---- Mempool admission and accessors (node_mempool_admission.cpp) --------
    // Admits a transaction into the mempool: limits, a view of its inputs,
    // full validation with no lock held, then insertion after a re-check that
    // nothing it relied on changed. True when admitted or already present;
    // false when refused. Sent to the network at once unless `relayNow` is
    // false or it spends a transaction still waiting for deferred relay.
    // The caller must hold no mempoolMutex (chainMutex may be held).
    [[nodiscard]] bool addPendingTransaction(const Transaction& tx, bool relayNow);
    // The number of mempool transactions.
    [[nodiscard]] size_t getMempoolSize() const;
    // A copy of the mempool in admission order.
    [[nodiscard]] std::vector<Transaction> getPendingTransactions() const;
    // The sum of the mempool's encoded sizes; the caller holds mempoolMutex.
    // Throws std::runtime_error "Mempool byte accounting exceeds local limit"
    // when a size is 0 or the sum passes the mempool's byte budget.
    [[nodiscard]] uint64_t calculatePendingTransactionBytesUnsafe() const;

    // ---- Deferred relay (node_deferred_relay.cpp; mempoolMutex alone) --------
    // Up to 4 queued transactions (10 MiB together) that are not in flight,
    // parents before children, now marked in flight; carries the generation
    // and the ids of the whole mempool.
    [[nodiscard]] DeferredRelayBatch takeDeferredRelayBatch();
    // Queues the mempool parents of a mempool transaction; nothing for
    // another generation or an id the mempool does not hold.
    void queueDeferredRelayParents(const std::string& txid, uint64_t generation);
    // Ends one relay attempt: the id leaves the in-flight set, and the queue
    // too when relayed or no longer in the mempool. Nothing for another generation.
    void finishDeferredRelay(const std::string& txid, uint64_t generation, bool relayed);
    // True when the generation is current and the id is queued, in flight and in the mempool.
    [[nodiscard]] bool isDeferredRelayCurrent(const std::string& txid, uint64_t generation) const;

    // ---- Fee rules (node_fees.cpp) --------------------------------------------
    // Estimated encoded size of a transaction with these counts; 0 when a
    // count is negative or above 1000.
    [[nodiscard]] int64_t estimateTransactionSize(int inputCount, int outputCount) const;
    // 20000 orvlings per started 1000 bytes; 0 for a size of 0 or below,
    // INT64_MAX beyond the largest size whose fee is representable.
    [[nodiscard]] int64_t calculateMinimumFee(int64_t size) const;
    // 1.2 times the median minimum-fee rate of the mempool; 20.0 when empty.
    // Takes mempoolMutex: the caller must not hold it.
    [[nodiscard]] double getRecommendedFeePerByte() const;
    // The recommended rate times the size, never below the minimum fee.
    // Takes mempoolMutex: the caller must not hold it.
    [[nodiscard]] int64_t calculateRecommendedFee(int64_t size) const;
    // Inputs minus outputs, inputs priced through the base set and the
    // mempool's outputs; 0 for a coinbase or whenever it cannot be computed.
    [[nodiscard]] int64_t calculateTransactionFee(const Transaction& tx) const;

    // ---- Change policy and balances (node_balances.cpp) ----------------------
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
    [[nodiscard]] static bool isUtxoSpendable(const UTXOInfo& info, int height);
    // The single owner of the transaction's inputs, or empty (pending may be null).
    [[nodiscard]] static std::string deriveChangeOwner(const Transaction& tx, const UTXOSet& base,
                                                       const UTXOSet* pending);
    // The mempool's outputs as unspent outputs created at `height`, with their change flags.
    [[nodiscard]] static UTXOSet buildPendingOutputView(const UTXOSet& base, const std::vector<Transaction>& pending,
                                                        int height);
    // The spendable base balance of every owner; the mempool is not consulted.
    [[nodiscard]] std::map<std::string, int64_t> calculateBalances() const;
    // The address's balance after the mempool, split by state, with four
    // DEBUG lines; all zero for an empty address or no base set.
    [[nodiscard]] DetailedBalance getDetailedBalanceFor(const std::string& address) const;
    // The mempool's effect on one 40-lowercase-hex address; height -1 and
    // nothing else for any other text.
    [[nodiscard]] MempoolAddressState getMempoolAddressStateFor(const std::string& address) const;

    // ---- Spend quotes (node_spend_quote.cpp) -----------------------------------
    // Largest-first coin choice (at most 1000 inputs), fee and feasibility of
    // paying `amount` from the address; an amount of 0 quotes the largest
    // sendable amount. All zero for a negative amount, an empty address, no
    // base set or nothing spendable. Throws std::runtime_error "Invalid
    // spendable wallet total." when the spendable outputs pass the supply.
    // Takes mempoolMutex alone first: the caller must hold none of the locks.
    [[nodiscard]] WalletSpendQuote quoteWalletSpend(const std::string& address, int64_t amount) const;
    // The quote's fee, feasible or not; 0 for an amount below 1 or an empty address.
    [[nodiscard]] int64_t estimateFeeForAmount(const std::string& address, int64_t amount) const;

    // ---- Address transaction view (node_address_view.cpp) ----------------------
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
    [[nodiscard]] std::vector<PendingTransactionInfo> getAllPendingTransactionsFor(const std::string& address) const;

    // ---- Payment building (node_send_transaction.cpp) ---------------------------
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
    // The caller must hold no chain-state lock; exceptions of what it calls
    // pass through after its locks are released.
    [[nodiscard]] bool sendTransaction(const Wallet& payer, const std::string& recipient, int64_t amount, int64_t fee,
                                       const ProgressCallback& progress, const std::string& message);
    // The same with the quoted fee, doubled for FeePriority::HIGH.
    [[nodiscard]] bool sendTransaction(const Wallet& payer, const std::string& recipient, int64_t amount,
                                       FeePriority feePriority, const ProgressCallback& progress,
                                       const std::string& message);

    // ---- Orphan pool, fork choice and reorganisation ------------------------
    // Pools a block that does not extend the tip once it passes every check a
    // block allows on its own; refuses it with one line otherwise. Keeps the
    // pool within MAX_ORPHAN_BLOCKS and MAX_ORPHAN_BYTES by evicting first
    // what lies beyond the tip's reach, then the blocks of a `source` (the
    // sender's IP; empty for none) over its fair share, then the oldest.
    // Never throws for a bad block. Takes: chainMutex, orphanMutex.
    void addOrphanBlock(const Block& block, const std::string& source = {});
    // True when a block with this hash waits in the pool (takes orphanMutex).
    [[nodiscard]] bool hasOrphanBlock(const std::string& hash) const;
    // The pooled branch from the block above the active chain up to `orphan`;
    // empty when its ancestry leaves the pool or loops. Caller holds
    // chainMutex and orphanMutex.
    [[nodiscard]] std::vector<Block> buildChainFromOrphan(const Block& orphan) const;
    // Connects the pooled child of the tip with the smallest hash; true when
    // it joined the chain. Caller holds chainMutex and orphanMutex.
    [[nodiscard]] bool trySimpleOrphanConnection();
    // The pooled branch whose work exceeds the active blocks it would replace
    // by the largest margin; empty when none does. Caller holds chainMutex and
    // orphanMutex.
    [[nodiscard]] std::vector<Block> findBestCompetingChain() const;
    // Replaces the active blocks above the branch's fork point with the branch
    // in one store batch when it carries strictly more work; returns the
    // losing blocks' transactions to the mempool. On false, *firstInvalid
    // (may be null) receives the position in `branch` of the block that was
    // found invalid, or branch.size() when the refusal concerns the branch as
    // a whole. Caller holds chainMutex and orphanMutex.
    [[nodiscard]] bool performChainReorganization(const std::vector<Block>& branch, size_t* firstInvalid = nullptr);
    // Connects and reorganises from the pool until no pass makes progress,
    // announcing a new tip and writing its debug-log line after every lock
    // is released. A failed reorganisation purges the first invalid block and
    // its pooled descendants (the whole branch when no one block was at
    // fault); the valid blocks below it stay candidates for the next pass.
    // Takes: chainMutex, orphanMutex, then utxoMutex and mempoolMutex.
    void tryConnectOrphans();

    static constexpr size_t MAX_ORPHAN_BLOCKS = 65536;
    static constexpr size_t MAX_ORPHAN_BYTES = 134217728;
    static constexpr size_t MAX_ORPHAN_BLOCK_BYTES = 16777216;

    // ---- Persisted mempool, cleaning and readmission --------------------------
    // Store the whole mempool under "mempool_pending_transactions"; a failure
    // is written to stderr and leaves the stored value as it was, never thrown.
    void savePendingTransactions();
    void savePendingTransactionsUnlocked();  // the caller holds mempoolMutex
    // Start-up: reads the stored mempool (a damaged value is dropped whole),
    // then keeps what still validates against the tip and queues it for
    // relay. Never throws for what the store holds.
    void loadPendingTransactions();
    // Drops what `block` confirmed or made unspendable; the caller holds
    // chainMutex and utxoMutex. Stores the mempool when something was dropped.
    void cleanMempoolForBlock(const Block& block);
    // Takes the whole mempool out and admits it again against the current
    // state (relay deferred), clearing the light-wallet state when asked.
    void revalidateMempoolAfterStateRecovery(bool clearLightWalletState);

    // ---- State recovery ---------------------------------------------------------
    // Replays the stored blocks 0 .. tip and installs the result as utxoSet
    // and totalMined; throws std::runtime_error "Stored chain UTXO state root
    // mismatch; automatic reset is forbidden" when the result misses the
    // tip's state root (the replayed state is installed all the same). Store
    // errors other than a missing block pass through with memory unchanged.
    void rebuildUTXOSet();
    // True when utxoSet ends matching the tip's state root (or the chain is
    // empty), rebuilding in place or rewinding past the first stored block
    // with a wrong root; *repaired (may be null) tells whether this call
    // changed the state. Reports failure by false, never by an exception; a
    // store that fails a read ends it with store and memory unchanged.
    [[nodiscard]] bool repairActiveChainStateIfNeeded(bool* repaired = nullptr);
    // Cuts the active chain to `target` (-1 empties it) in one store batch,
    // keeping the removed blocks under quarantine keys when asked, and
    // installs the state replayed up to `target`. Every read, the replay
    // included, comes before the write: false, with store and memory
    // unchanged, for a target outside -1 .. tip, a failed read or a failed
    // write. A replay that misses the new tip's root is installed, then its
    // mismatch exception passes through.
    [[nodiscard]] bool rewindToBlock(int32_t target, bool quarantine);

    // ---- Bans and strikes ---------------------------------------------------
    // True when the table holds a ban in force for the bare IP.
    [[nodiscard]] bool isBanned(const std::string& ip) const;
    // Copies of the entries whose ban is in force, in table order.
    [[nodiscard]] std::vector<std::pair<std::string, BanEntry>> getBannedPeers() const;
    // Bans the IP for the severity's length (0 s outside MINOR..SEVERE) and
    // rewrites "banlist.wpk".
    void banIp(const std::string& ip, BanSeverity level, const std::string& reason);
    // Counts a strike; the third and every later one bans MEDIUM.
    void addStrike(const std::string& ip, const std::string& reason);
    // Replaces the table with the named file in the data directory; a file
    // that cannot be opened leaves the table as it is.
    void loadBanList(const std::string& fileName);
    // Writes the unexpired entries to the named file in the data directory,
    // replacing it whole; reports a failure on stderr, never throws.
    void saveBanList(const std::string& fileName) const;

    // ---- ChainGuard driver (node_chainguard.cpp) ----------------------------
    // The eight training features (0..1024) of `block` over its parent;
    // throws what the block's encoding throws.
    [[nodiscard]] std::array<int, 8> toNeuralFeatures(const Block& block, const Block& prev) const;
    // The ChainGuard thread body: replays the active chain into the model,
    // stores its checkpoint every 50 heights and at stop; returns once
    // chainGuardStop is set. Errors go to the model, never out.
    void runChainGuard();

    // ---- Members, in the design's declaration order -------------------------
    Block latestBlock;                                  // chainMutex; index -1 for an empty chain
    mutable std::recursive_mutex chainMutex;
    std::vector<Transaction> pendingTransactions;       // mempoolMutex; admission order
    uint64_t pendingTransactionBytes = 0;               // mempoolMutex
    std::unordered_set<std::string> deferredRelayQueue;     // mempoolMutex
    std::unordered_set<std::string> deferredRelayFamily;    // mempoolMutex; at most 5000
    std::unordered_set<std::string> deferredRelayInFlight;  // mempoolMutex
    uint64_t deferredRelayGeneration = 0;               // mempoolMutex
    mutable std::mutex mempoolMutex;
    std::unique_ptr<ChainStore> db;                     // internally synchronised
    ActiveUtxoSet utxoSet;                              // utxoMutex
    std::map<UTXOPointer, UTXOInfo> lightWalletUtxoSet; // utxoMutex
    int32_t lightWalletHeight = -1;                     // utxoMutex
    std::string lightWalletBlockHash;                   // utxoMutex
    std::string lightWalletUtxoRoot;                    // utxoMutex
    std::string lightWalletWork;                        // utxoMutex; decimal
    mutable std::mutex utxoMutex;
    mutable std::recursive_mutex stateRepairMutex;
    std::string miningAddress;                          // miningAddressMutex
    mutable std::mutex miningAddressMutex;
    std::string dbPath;                                 // set once
    std::multimap<std::string, Block> orphanBlocks;     // orphanMutex; keyed by previousHash
    std::unordered_map<std::string, std::multimap<std::string, Block>::iterator> orphanIndex;  // orphanMutex
    std::unordered_map<std::string, size_t> orphanSizes;  // orphanMutex
    size_t orphanBytes = 0;                             // orphanMutex
    std::unordered_map<std::string, OrphanOrigin> orphanOrigins;  // orphanMutex; by hash
    uint64_t orphanArrivals = 0;                        // orphanMutex; admissions so far
    mutable std::mutex orphanMutex;
    OrphanStatistics orphanStats;                       // its own mutex
    std::unordered_map<std::string, BanEntry> banList;  // banMutex
    mutable std::mutex banMutex;
    std::atomic<ChainNetwork*> networkNode{nullptr};    // not owned
    int64_t totalMined = 0;                             // chainMutex
    std::unique_ptr<ChainGuardNeural> chainGuard;       // the model's own mutex
    std::atomic<bool> chainGuardStop{false};            // written under chainGuardMutex
    std::thread chainGuardThread;
    std::mutex chainGuardMutex;
    std::condition_variable chainGuardCv;

private:
    // ---- Start-up steps (node_lifecycle.cpp runs them in order) ------------
    // Creates the database directory and opens the store; throws
    // "Failed to open LevelDB." when it cannot be opened.
    void openStore(const StoreOpener& openStore);
    // In CHAINGUARD_ENABLED mode only; a model that cannot initialise stays
    // in place, not ready, and the start goes on.
    void createChainGuardModel(RuntimeMode mode);
    static void reportHardcoreConstants();
    static void reportDeterminism();
    // Sets the tip from "latest_block_index", or from the blocks stored from
    // block 0 when that record is missing or unusable (node_startup_tip.cpp).
    void restoreTip();
    // Moves the tip over stored blocks that extend it and rewrites the tip
    // record when it moved (node_startup_tip.cpp).
    void walkStoredSuccessors();
    // Installs the cached UTXO snapshot of the tip, or replays the chain
    // when the cache cannot be used; clears the set of an empty chain
    // (node_snapshot.cpp).
    // True when the replay contradicted the tip's state root.
    [[nodiscard]] bool restoreUtxoSet();
    // Reloads the stored mempool with its two report lines (node_mempool_store.cpp).
    void restorePendingTransactions();

    // ---- Orphan pool (node_orphans.cpp, node_orphan_reach.cpp) ---------------
    // Removes a pooled block from the pool's maps and lowers orphanBytes;
    // false when it is not pooled. Requires: caller holds orphanMutex.
    bool removeOrphanLocked(const std::string& hash);
    // Removes a pooled block and every pooled block built on it; returns how
    // many left. Requires: caller holds orphanMutex.
    uint64_t removeOrphanWithDescendantsLocked(const std::string& hash);
    // Evicts pooled blocks until the pool is within its bounds, each with
    // its line and counted discarded. Requires: caller holds chainMutex, orphanMutex.
    void evictOrphansOverBoundsLocked();
    // The hashes of the pooled blocks that cannot matter: more than
    // kOrphanReach above the tip, or on a branch that forks more than
    // kOrphanReach below it and carries no more work than the active blocks
    // above its fork (or does not reach the active chain at all). A store
    // error keeps a branch in reach. Requires: caller holds chainMutex, orphanMutex.
    [[nodiscard]] std::unordered_set<std::string> orphansBeyondReachLocked() const;

    // ---- Reorganisation aftermath (node_reorganization.cpp; chainMutex held) --
    // Installs the state of a branch whose switching batch the store holds:
    // set, supply and tip together, with the light-wallet state cleared; on
    // a failure memory is repaired from the store. Requires: caller holds chainMutex.
    void commitSwitchInMemory(UTXOSet utxo, int64_t total, const Block& tip);
    // Whether the store's tip record and block name `tip`; false, with a
    // line, when the store cannot be read.
    [[nodiscard]] bool storeHoldsTip(const Block& tip) const;
    // Makes tip, supply and UTXO set those of the chain the store holds,
    // all three together, after a reorganisation whose memory update failed
    // or whose switching write reported a failure the store did not keep
    // to. False, with memory unchanged, when the store cannot be read or its
    // chain does not replay to its tip's root. Requires: caller holds chainMutex.
    [[nodiscard]] bool repairMemoryFromStore();
    // Empties the mempool and admits again, with relay deferred, the losing
    // blocks' payments and the former mempool, minus what the branch holds.
    void returnDisconnectedTransactions(const std::vector<Block>& oldSuffix, const std::vector<Block>& branch);

    // ---- Debug log (node_block_acceptance.cpp) ---------------------------------
    // Appends the "UpdateTip" line of a new tip to debug.wpk, after the lock
    // that installed the tip is released. Takes: utxoMutex.
    void logNewTip(const Block& tip) const;

    // ---- Mempool reload (node_mempool_store.cpp; all three locks held) --------
    // Keeps the reloaded transactions that still validate against the tip,
    // in order, and queues every kept one for deferred relay.
    void keepReloadedTransactionsUnlocked(std::vector<Transaction> loaded);

    // ---- Replayed UTXO state (node_recovery.cpp) -------------------------------
    // The UTXO set and supply that the stored blocks 0 .. tip give, replayed
    // without touching the active state; the replay ends early at the first
    // height with no stored block. Other lookup errors pass through.
    struct ReplayedUtxoState {
        UTXOSet set;
        int64_t mined = 0;
    };
    [[nodiscard]] ReplayedUtxoState replayUtxoState(int32_t tip) const;
    // Installs a whole UTXO set and its supply as the active state: the one
    // place where a replayed set (a rebuild, a rewind, the full audit, a
    // reorganisation's branch) or an imported snapshot replaces utxoSet, so
    // that whatever is derived from the set is renewed with it. Caller holds
    // chainMutex and utxoMutex.
    void installUtxoState(UTXOSet set, int64_t mined);

    // ---- Rewind (node_recovery.cpp; the caller holds chainMutex) ---------------
    // Fills `batch` with the rewind's deletions, quarantine puts and tip
    // records, and `newTip` with the stored block at `target` (an empty tip
    // for -1). False after its line when the new tip cannot be read; throws
    // StoreReadError when the store fails the read of a block to remove or keep.
    [[nodiscard]] bool collectRewindBatch(int32_t target, bool quarantine, StoreBatch& batch, Block& newTip) const;
    // Sets each of `removedIds` that a block at heights 0 .. target also
    // holds to the highest such height, and puts its "tx_" record back into
    // `batch`. Throws StoreReadError when the store fails a read.
    void reindexKeptTransactions(int32_t target, std::unordered_map<std::string, int32_t>& removedIds,
                                 StoreBatch& batch) const;
    // After a rewind has installed its new tip: the snapshot cache and the
    // two audit markers, or the markers' removal for an empty chain.
    void markRewoundTip();

    // ---- Mempool internals (node_deferred_relay.cpp) -------------------------
    // The ids of every mempool transaction. Requires: caller holds mempoolMutex.
    [[nodiscard]] std::unordered_set<std::string> pendingTransactionIdsUnlocked() const;
    // Drops from the three deferred-relay sets every family member whose
    // transaction is not among `mempoolIds`. Requires: caller holds mempoolMutex.
    void pruneDeferredRelayFamilyUnlocked(const std::unordered_set<std::string>& mempoolIds);

    // ---- Start-up steps, continued (node_startup_steps.cpp) -------------------
    // Also run in order by the constructor, before any other thread can reach
    // the node; each takes the chain-state locks it needs itself.
    // Rewinds below the first block that repeats a transaction id, keeping
    // the removed blocks in quarantine (node_startup_steps.cpp).
    void rewindPastRepeatedTransactionIds();
    // Installs the cached UTXO snapshot or replays the chain; true when the
    // replay contradicted the tip's state root and the root audit must run.
    [[nodiscard]] bool restoreUtxoStateForStart();
    // Binds the database to the compiled consensus constants and the chain
    // identity, or throws after a framed report (node_consensus_lock.cpp).
    void lockConsensusParameters();
    void requireConsensusIntegrity();
    // Block 0 equals the built-in one and the block-hash index is complete.
    void verifyStoredGenesisAndHashIndex();
    // The two replay audits, each skipped when its marker names the tip.
    void auditUtxoRootsOnce(bool forced);
    void auditProofOfWorkOnce();
    static void reportReady();
    // Starts the ChainGuard thread when the model is ready.
    void startChainGuardThread();

    // ---- Shut-down steps (node_lifecycle.cpp) ---------------------------------
    void stopChainGuardThread();
    void closeStore();
};
