// Node: the persisted mempool. It outlives a restart as one stored value
// (MempoolRecord gives its bytes), written after every change that matters
// and read once at start-up, where it is first read as hostile bytes and
// then judged again, transaction by transaction, against the restored tip.
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chain/ChainClock.h"
#include "chain/ChainStateLock.h"
#include "chain/mempool/MempoolRecord.h"
#include "chain/Node.h"
#include "chain/wallet_views/OrvaneChangePolicy.h"
#include "chain/store/StoreKeys.h"
#include "common/ByteIO.h"

namespace {

// Seconds a reloaded transaction's timestamp may lie ahead of the clock.
constexpr int64_t kMaxFutureSeconds = 7200;
// Age in seconds beyond which a reloaded transaction has expired.
constexpr int64_t kMaxAgeSeconds = 86400;
// Greatest chain of unconfirmed parents, the transaction itself included.
constexpr int kMaxAncestorDepth = 25;

// substr clips to what is there, so an id shorter than eight characters comes back whole and an
// empty one stays empty; a malformed transaction can still be named in a log line.
std::string shortId(const std::string& id) { return id.substr(0, 8); }

// The string is built from a pointer and a length, so zero bytes inside the encoding do not cut it
// short.
std::string encodingOf(const Transaction& tx) {
    orvane::ByteWriter out(tx.encodedSize());
    tx.serialize(out);
    const std::vector<uint8_t>& bytes = out.bytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One stored record as a transaction: the body must be exactly one encoding.
Transaction decodeRecord(std::string_view body) {
    orvane::ByteReader in(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    Transaction tx = Transaction::deserialize(in);
    // The throw is caught in loadPendingTransactions, which then drops the whole stored value and
    // not just this record.
    if (!in.atEnd()) throw std::runtime_error("Trailing bytes in persisted transaction");
    return tx;
}

// The record-level checks a reloaded transaction must pass before it is
// judged against the chain.
bool passesRecordChecks(const Transaction& tx, int64_t now) {
    // The id is recomputed because the reloading later uses it as a key, for duplicates and for
    // the transaction index. The lower bound on the timestamp is tested before the subtraction,
    // which therefore cannot underflow; adding the allowance to a huge timestamp could overflow.
    // With now at 1000000, a timestamp of 1007200 passes and 1007201 fails. Age is not judged here
    // but in keepReloadedTransactionsUnlocked.
    return tx.calculateId() == tx.id && !tx.inputs.empty() && !tx.outputs.empty() && tx.timestamp >= 1 &&
           tx.timestamp - kMaxFutureSeconds <= now;
}

// The line a damaged stored value ends the reading with.
std::string faultLine(MempoolRecord::Fault fault, uint32_t count, uint32_t index, uint32_t length) {
    using MempoolRecord::Fault;
    // An oversized value and an exhausted budget share one line. The index printed for a record
    // counts from zero. There is no default case, and None leaves the switch for the empty string
    // at the end.
    switch (fault) {
        case Fault::ValueTooLong:
        case Fault::OverBudget:
            return "[WARN Node] Persistent mempool exceeds the local byte budget. Starting empty.\n";
        case Fault::NoCount:
            return "[WARN Node] Failed to read transaction count from mempool. Starting with empty mempool.\n";
        case Fault::CountTooLarge:
            return "[WARN Node] Transaction count exceeds maximum: " + std::to_string(count) +
                   ". Starting with empty mempool.\n";
        case Fault::NoLength:
            return "[WARN Node] Failed to read transaction size for tx " + std::to_string(index) +
                   ". Discarding corrupt persisted mempool.\n";
        case Fault::BadLength:
            return "[WARN Node] Invalid transaction size: " + std::to_string(length) +
                   " (Max: " + std::to_string(MempoolRecord::kMaxRecordBytes) +
                   "). Discarding corrupt persisted mempool.\n";
        case Fault::NoData:
            return "[WARN Node] Failed to read transaction data for tx " + std::to_string(index) +
                   ". Discarding corrupt persisted mempool.\n";
        case Fault::TrailingBytes:
            return "[WARN Node] Persisted mempool has trailing bytes. Discarding it.\n";
        case Fault::None:
            break;
    }
    return {};
}

}  // namespace

// For callers that do not hold mempoolMutex yet. The destructor takes the mutex itself and calls
// the unlocked form.
void Node::savePendingTransactions() {
    const std::lock_guard mempoolLock(mempoolMutex);
    savePendingTransactionsUnlocked();
}

// The caller holds mempoolMutex. Failures are logged and neither returned nor thrown, so a caller
// cannot tell that the stored record is still the older one. The destructor relies on this, since
// an exception leaving it would end the process.
void Node::savePendingTransactionsUnlocked() {
    try {
        // Set before the size check, so the byte total is renewed even when the save is then
        // refused.
        pendingTransactionBytes = calculatePendingTransactionBytesUnsafe();
        if (pendingTransactions.size() > MempoolRecord::kMaxCount) {
            // The reader would discard such a value whole; the last good one stays.
            std::cerr << "[ERROR Node] Refusing to persist an oversized mempool.\n";
            return;
        }
        std::vector<std::string> encodings;
        encodings.reserve(pendingTransactions.size());
        for (const Transaction& tx : pendingTransactions) encodings.push_back(encodingOf(tx));
        // The whole list replaces the value under one key. An empty list is written too; skipping
        // it would let transactions that have since left the mempool come back at the next start.
        const StoreStatus status =
            db->put(LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS, MempoolRecord::encode(encodings), false);
        if (!status.ok) {
            std::cerr << "[ERROR Node] Failed to save persistent mempool: " << status.text << "\n";
            return;
        }
        std::cerr << "[DEBUG Node] Saved " << encodings.size()
                  << " pending transactions to persistent mempool (binary format).\n";
    } catch (const std::exception& error) {
        std::cerr << "[ERROR Node] Exception while saving persistent mempool: " << error.what() << "\n";
    }
}

// Runs after the tip and the UTXO set are restored, because the reloaded transactions are judged
// against both. The loading takes and releases its own locks, so the count is read under a fresh
// one. A StoreReadError passes through here and ends the construction of the node.
void Node::restorePendingTransactions() {
    std::cerr << "[DEBUG Node] Calling loadPendingTransactions from constructor...\n";
    loadPendingTransactions();
    size_t loaded = 0;
    {
        const std::lock_guard mempoolLock(mempoolMutex);
        loaded = pendingTransactions.size();
    }
    std::cerr << "[DEBUG Node] loadPendingTransactions completed. Loaded " << loaded << " transactions.\n";
}

// Works in two stages: the stored bytes are decoded into pendingTransactions, then the list is
// handed to keepReloadedTransactionsUnlocked to be judged against the chain. A damaged value
// leaves the mempool empty, a record that decodes but fails its checks costs only itself, and a
// failed store read ends the start.
void Node::loadPendingTransactions() {
    std::cerr << "[DEBUG loadPendingTransactions] Starting to load persistent mempool...\n";
    // The revalidation reads the tip and the UTXO set; both locks come first
    // in the lock order. Start-up runs alone, so nothing waits on them.
    const ChainUtxoMempoolLock chainState(*this);
    pendingTransactionBytes = 0;

    // List and byte total are reset together, since the total is what readRecord is given as
    // already used.
    const auto discard = [this] {
        pendingTransactions.clear();
        pendingTransactionBytes = 0;
    };

    std::vector<Transaction> loaded;
    try {
        std::string value;
        const StoreStatus status = db->get(LDB_KEY_MEMPOOL_PENDING_TRANSACTIONS, value);
        std::cerr << "[DEBUG loadPendingTransactions] LevelDB status: " << (status.ok ? "OK" : status.text) << "\n";
        // Tested ahead of the general failure: a store without this record is an ordinary start
        // and must not be refused like a failed read.
        if (status.notFound) {
            std::cerr << "[INFO Node] No persistent mempool found. Starting with empty mempool.\n";
            discard();
            return;
        }
        if (!status.ok) {
            // The record may hold the node's own payments: starting without
            // them would drop them, and the next close would write the empty
            // mempool over the record. The start is refused instead, as for a
            // failed read of a block, and the record stays as it is.
            std::cerr << "[ERROR Node] Failed to load persistent mempool: " << status.text << "\n";
            throw StoreReadError("Store read failed at the persisted mempool: " + status.text);
        }

        MempoolRecord::Reader reader(value);
        MempoolRecord::Fault fault = reader.readCount();
        // A count that is too large has still been read and can be shown; with NoCount there is
        // nothing to show.
        if (fault == MempoolRecord::Fault::CountTooLarge || fault == MempoolRecord::Fault::None) {
            std::cerr << "[DEBUG loadPendingTransactions] Reading " << reader.count()
                      << " transactions from binary mempool...\n";
        }
        if (fault != MempoolRecord::Fault::None) {
            std::cerr << faultLine(fault, reader.count(), 0, 0);
            discard();
            return;
        }

        discard();
        // Read once, so that every record is held against the same moment.
        const int64_t now = chainUnixTime();
        const uint32_t count = reader.count();
        for (uint32_t i = 0; i < count; ++i) {
            std::string_view body;
            // The reader is told the bytes of the records accepted so far. A skipped record adds
            // nothing: if a first record of 300 bytes is skipped and a second of 200 is accepted,
            // the second is read with 0 in use and the total becomes 200.
            fault = reader.readRecord(pendingTransactionBytes, body);
            if (fault != MempoolRecord::Fault::None) {
                std::cerr << faultLine(fault, count, i, reader.lastLength());
                // The records already accepted go as well. After a bad length the start of the
                // next record is unknown, so the reading cannot resume.
                discard();
                return;
            }
            std::cerr << "[DEBUG loadPendingTransactions] Attempting to deserialize transaction " << i << " ("
                      << body.size() << " bytes)....\n";
            Transaction tx;
            bool passes = false;
            try {
                tx = decodeRecord(body);
                std::cerr << "[DEBUG loadPendingTransactions] Successfully deserialized TX " << shortId(tx.id)
                          << "... with " << tx.inputs.size() << " inputs, " << tx.outputs.size() << " outputs\n";
                passes = passesRecordChecks(tx, now);
                std::cerr << "[DEBUG loadPendingTransactions] Validation for TX " << shortId(tx.id) << "...\n";
            } catch (const std::exception& error) {
                std::cerr << "[ERROR Node] [X] Failed to deserialize transaction " << i
                          << " from mempool: " << error.what() << "\n";
                discard();
                return;
            }
            // The record was exactly one encoding, so the next one can still be found and only
            // this transaction is dropped. A failed decoding above ends the whole reading instead.
            if (!passes) {
                std::cerr << "[WARN Node] [X] Skipped invalid transaction from persistent mempool: "
                          << shortId(tx.id) << "... (failed validation)\n";
                continue;
            }
            pendingTransactions.push_back(std::move(tx));
            pendingTransactionBytes += body.size();
            // tx has been moved from, so the id is taken from the list's last element.
            std::cerr << "[DEBUG loadPendingTransactions] [OK] Successfully loaded TX "
                      << shortId(pendingTransactions.back().id) << "... to mempool\n";
            if (pendingTransactions.size() % 100 == 0) {
                std::cerr << "[DEBUG loadPendingTransactions] Loaded " << pendingTransactions.size() << "/" << count
                          << " transactions...\n";
            }
        }
        // Bytes left after the last counted record mean that the count and the content disagree,
        // and even records that loaded well are given up.
        if (reader.finish() != MempoolRecord::Fault::None) {
            std::cerr << faultLine(MempoolRecord::Fault::TrailingBytes, count, count, 0);
            discard();
            return;
        }
        std::cerr << "[INFO Node] Loaded " << pendingTransactions.size() << "/" << count
                  << " pending transactions from persistent mempool.\n";
        // With nothing to judge, neither the relay state nor the stored record is touched.
        if (pendingTransactions.empty()) return;
        loaded.swap(pendingTransactions);
    } catch (const StoreReadError&) {
        // This handler stands before the general one, which would turn a refused start into an
        // empty mempool.
        discard();
        throw;
    } catch (const std::exception& error) {
        std::cerr << "[ERROR Node] Exception while loading persistent mempool: " << error.what() << "\n";
        discard();
        return;
    }
    // Outside the try block, so a StoreReadError from the second stage goes straight to the
    // constructor. The list holds at least one transaction here.
    keepReloadedTransactionsUnlocked(std::move(loaded));
}

// Expects the chain, UTXO and mempool locks of loadPendingTransactions to be held. Transactions
// are judged in stored order, and the first reason found against one is the reason logged.
void Node::keepReloadedTransactionsUnlocked(std::vector<Transaction> loaded) {
    const int64_t now = chainUnixTime();
    const int32_t baseHeight = latestBlock.index;
    std::vector<Transaction> kept;
    std::unordered_set<std::string> seen;
    std::set<UTXOPointer> reserved;
    std::unordered_map<std::string, int> depthOf;
    UTXOSet pendingView;

    try {
        for (const Transaction& tx : loaded) {
            std::string reason;
            // An age of exactly 86400 seconds is kept and 86401 is expired. A timestamp slightly
            // ahead of the clock gives a negative age and passes.
            if (now - tx.timestamp > kMaxAgeSeconds) {
                reason = "expired";
            } else if (!seen.insert(tx.id).second) {
                // The id is recorded before the other checks, so a second copy is turned away even
                // when the first was itself rejected.
                reason = "duplicate transaction id";
            }

            std::string minedAt;
            // Looked up even when a reason is already set, so an unreadable index refuses the
            // start for an expired transaction too.
            const StoreStatus indexed = db->get(StoreKeys::txIndex(tx.id), minedAt);
            if (!indexed.ok && !indexed.notFound) {
                // No verdict on the transaction: refuse the start and keep the record.
                throw StoreReadError("Store read failed at the transaction index of " + shortId(tx.id) +
                                     "...: " + indexed.text);
            }
            if (reason.empty() && indexed.ok) reason = "already mined in block " + minedAt;

            UTXOSet view;
            int depth = 1;
            if (reason.empty()) {
                for (const TransactionInput& input : tx.inputs) {
                    const UTXOPointer outpoint{input.previousTxId, input.outputIndex};
                    // reserved holds the inputs of transactions already kept, so of two that spend
                    // the same output the earlier in the record wins.
                    if (reserved.count(outpoint) != 0) {
                        reason = "conflicts with another persisted transaction";
                        break;
                    }
                    if (const auto confirmed = utxoSet.find(outpoint); confirmed != utxoSet.end()) {
                        view[outpoint] = confirmed->second;
                        continue;
                    }
                    const auto pending = pendingView.find(outpoint);
                    const auto parent = depthOf.find(input.previousTxId);
                    if (pending == pendingView.end() || !pending->second.isChange || parent == depthOf.end()) {
                        reason = "input is absent or is an unconfirmed receipt";
                        break;
                    }
                    view[outpoint] = pending->second;
                    depth = std::max(depth, parent->second + 1);
                }
                if (reason.empty() && depth > kMaxAncestorDepth) reason = "failed full transaction validation";
            }
            // view has one entry per distinct output. A transaction naming the same output in two
            // inputs has a view of 1 against 2 inputs and is rejected before the full validation
            // runs. The height passed is that of the block after the tip.
            if (reason.empty() &&
                (view.size() != tx.inputs.size() || !isTransactionValid(tx, view, baseHeight + 1, 0))) {
                reason = "failed full transaction validation";
            }

            if (!reason.empty()) {
                std::cerr << "[INFO Node] Removing TX from mempool: " << shortId(tx.id) << "... (" << reason
                          << ")\n";
                continue;
            }
            // Copied and not moved, and the size of loaded is compared again at the end.
            kept.push_back(tx);
            depthOf[tx.id] = depth;
            for (const auto& [outpoint, info] : view) pendingView.emplace(outpoint, info);
            // Done only for a kept transaction, so a rejected one does not block a later spender
            // of the same output.
            for (const TransactionInput& input : tx.inputs) reserved.insert({input.previousTxId, input.outputIndex});
        }
    } catch (const StoreReadError& error) {
        std::cerr << "[ERROR Node] Failed to load persistent mempool: " << error.what() << "\n";
        // The memory is emptied but the stored record is not rewritten, so the next start can read
        // it again.
        pendingTransactions.clear();
        pendingTransactionBytes = 0;
        throw;
    } catch (const std::exception& error) {
        std::cerr << "[ERROR Node] Critical error cleaning mempool: " << error.what()
                  << ". Clearing mempool safety.\n";
        // Execution goes on below with nothing kept. As loaded is not empty, the size comparison
        // at the end then writes the empty mempool over the record.
        kept.clear();
    }

    pendingTransactions = std::move(kept);
    // Counted afresh, because the total from the loading still includes the transactions dropped
    // here.
    pendingTransactionBytes = calculatePendingTransactionBytesUnsafe();
    // The relay state is rebuilt from the kept list alone: the old entries go, the generation
    // moves on, and each kept id enters both the queue and the family set.
    deferredRelayQueue.clear();
    deferredRelayFamily.clear();
    deferredRelayInFlight.clear();
    ++deferredRelayGeneration;
    for (const Transaction& tx : pendingTransactions) {
        deferredRelayQueue.insert(tx.id);
        deferredRelayFamily.insert(tx.id);
    }
    // With 4 of 5 kept the shorter list is stored, so the dropped one is not judged again at the
    // next start; with 5 of 5 nothing is written. Records skipped during the decoding are not in
    // loaded and do not count.
    if (pendingTransactions.size() < loaded.size()) {
        std::cerr << "[INFO Node] Cleaned mempool: " << pendingTransactions.size() << "/" << loaded.size()
                  << " transactions kept.\n";
        // The unlocked form, because the locks taken in loadPendingTransactions are still held.
        savePendingTransactionsUnlocked();
    }
}
