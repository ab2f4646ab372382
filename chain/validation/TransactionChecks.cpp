#include "chain/validation/TransactionChecks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "chain/ChainHelpers.h"
#include "chain/SignatureCheckPool.h"
#include "wallet/Wallet.h"

namespace {

enum Phase : uint8_t { kQueued, kRunning, kDone, kWithdrawn };

constexpr size_t kNoCheck = static_cast<size_t>(-1);

// One witness's check, made on whichever thread claims it. False when the
// witness cannot be checked as it stands.
bool checkWitness(const Transaction& tx, size_t index, WitnessVerdict& verdict) {
    const TransactionWitness& witness = tx.witnesses[index];
    std::vector<uint8_t> pqKey;
    if (!ChainHelpers::extractCanonicalHybridKey(witness, pqKey)) return false;
    std::string signingHash;
    try {
        signingHash = tx.serializeForSigning(static_cast<int>(index));
    } catch (const std::exception&) {
        return false;  // the caller's own call throws it again where a serial run would
    }
    std::ostringstream ecdsaReport;
    verdict.ecdsaValid = Wallet::verifySignature(signingHash, witness.ecdsaSignature, witness.hybridPublicKey,
                                                 ecdsaReport);
    verdict.ecdsaReport = ecdsaReport.str();
    if (!verdict.ecdsaValid) return true;
    std::ostringstream pqReport;
    verdict.pqValid = Wallet::verifySignaturePQ(signingHash, witness.pqSignature, pqKey, pqReport);
    verdict.pqReport = pqReport.str();
    return true;
}

}  // namespace

struct TransactionChecks::State {
    // Slot 0 of a transaction is its id, slot 1 + w its witness w.
    struct Check {
        size_t transaction = 0;
        size_t slot = 0;
        std::atomic<uint8_t> phase{kQueued};
        bool made = false;  // written, with the result, before phase becomes kDone
        std::exception_ptr failure;  // what the check threw; written likewise
        std::string id;
        WitnessVerdict verdict;
    };

    explicit State(std::span<const Transaction> list) : transactions(list), firstCheck(list.size() + 1, 0) {
        size_t count = 0;
        for (size_t t = 0; t < list.size(); ++t) {
            firstCheck[t] = count;
            count += 1 + (list[t].inputs.empty() ? 0 : list[t].witnesses.size());
        }
        firstCheck[list.size()] = count;
        checks = std::make_unique<Check[]>(count);
        for (size_t t = 0; t < list.size(); ++t) {
            for (size_t c = firstCheck[t]; c < firstCheck[t + 1]; ++c) {
                checks[c].transaction = t;
                checks[c].slot = c - firstCheck[t];
            }
        }
    }

    [[nodiscard]] size_t checkCount() const noexcept { return firstCheck.back(); }

    static void make(const Transaction& tx, Check& check) {
        if (check.slot > 0) {
            check.made = checkWitness(tx, check.slot - 1, check.verdict);
            return;
        }
        try {
            check.id = tx.calculateId();
            check.made = true;
        } catch (const std::exception&) {
            check.made = false;
        }
    }

    // Makes check `c` when nobody has claimed it yet; true when this call
    // made it. A check that throws (memory running out inside a
    // verification) is done all the same, its exception kept for the taker:
    // left running, it would hold the destructor for ever, and out of a
    // worker it would end the process.
    bool runIfQueued(size_t c) {
        Check& check = checks[c];
        uint8_t expected = kQueued;
        if (!check.phase.compare_exchange_strong(expected, kRunning, std::memory_order_acquire)) return false;
        try {
            make(transactions[check.transaction], check);
        } catch (...) {
            check.made = false;
            check.failure = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex);
            check.phase.store(kDone, std::memory_order_release);
        }
        finished.notify_all();
        return true;
    }

    void awaitDone(size_t c) {
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return checks[c].phase.load(std::memory_order_acquire) == kDone; });
    }

    // Check `c` made, here or by a worker; throws what its making threw,
    // where a serial check would have thrown it. While a worker makes `c`,
    // this thread makes the checks of the set that nobody has claimed yet,
    // the ones after `c` first (the walk needs them next), and sleeps only
    // when none is left: a taker that slept behind one busy worker would
    // make the whole set slower than with no worker at all.
    const Check& take(size_t c) {
        if (!runIfQueued(c)) {
            while (checks[c].phase.load(std::memory_order_acquire) != kDone) {
                if (!runOneQueuedAfter(c)) {
                    awaitDone(c);
                    break;
                }
            }
        }
        if (checks[c].failure) std::rethrow_exception(checks[c].failure);
        return checks[c];
    }

    // Makes one check after `c` that nobody has claimed; false when there is
    // none. A check never goes back to kQueued, so a scan resumes where the
    // last one stopped.
    bool runOneQueuedAfter(size_t c) {
        for (size_t i = std::max(scanFrom, c + 1); i < checkCount(); ++i) {
            scanFrom = i + 1;
            if (runIfQueued(i)) return true;
        }
        return false;
    }

    const std::span<const Transaction> transactions;
    std::vector<size_t> firstCheck;  // per transaction, then the total
    std::unique_ptr<Check[]> checks;
    size_t scanFrom = 0;                 // the taker's own: where its next scan for a queued check starts
    std::mutex mutex;                    // taken to wait for a running check
    std::condition_variable finished;    // a check became kDone
};

TransactionChecks::TransactionChecks(SignatureCheckPool& pool, std::span<const Transaction> transactions)
    : state_(std::make_shared<State>(transactions)) {
    if (pool.workerCount() == 0) return;
    try {
        for (size_t c = 0; c < state_->checkCount(); ++c) {
            pool.post([state = state_, c] { (void)state->runIfQueued(c); });
        }
    } catch (...) {
        // The tasks posted so far would outlive the transactions they read.
        withdraw();
        throw;
    }
}

TransactionChecks::~TransactionChecks() { withdraw(); }

void TransactionChecks::withdraw() noexcept {
    State& state = *state_;
    for (size_t c = 0; c < state.checkCount(); ++c) {
        uint8_t expected = kQueued;
        (void)state.checks[c].phase.compare_exchange_strong(expected, kWithdrawn);
    }
    // A withdrawn check is never started, so only the running ones touch the
    // transactions from here on, and each of them is being made by a thread
    // that finishes it.
    for (size_t c = 0; c < state.checkCount(); ++c) {
        if (state.checks[c].phase.load(std::memory_order_acquire) == kRunning) state.awaitDone(c);
    }
}

size_t TransactionChecks::size() const noexcept { return state_->checkCount(); }

size_t TransactionChecks::checkOf(const Transaction& tx, size_t slot) const {
    const std::span<const Transaction> list = state_->transactions;
    const std::less<const Transaction*> before;
    if (list.empty() || before(&tx, list.data()) || !before(&tx, list.data() + list.size())) return kNoCheck;
    const auto t = static_cast<size_t>(&tx - list.data());
    if (slot >= state_->firstCheck[t + 1] - state_->firstCheck[t]) return kNoCheck;
    return state_->firstCheck[t] + slot;
}

const std::string* TransactionChecks::id(const Transaction& tx) {
    const size_t c = checkOf(tx, 0);
    if (c == kNoCheck) return nullptr;
    const State::Check& check = state_->take(c);
    return check.made ? &check.id : nullptr;
}

const WitnessVerdict* TransactionChecks::verdict(const Transaction& tx, size_t witness) {
    const size_t c = checkOf(tx, witness + 1);
    if (c == kNoCheck) return nullptr;
    const State::Check& check = state_->take(c);
    return check.made ? &check.verdict : nullptr;
}
