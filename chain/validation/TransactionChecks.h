// The checks of a list of transactions (a block's) that depend on nothing
// but each transaction itself: its id, and the signatures of each of its
// grouped witnesses. They are started on the check pool as soon as the list
// is known, in list order, and taken one by one by the validating thread
// when its walk over the transactions, in order, reaches each of them;
// while a worker makes the one it needs, that thread makes the checks still
// queued instead of sleeping. A check never reads the UTXO view, so making
// it early changes nothing; a signature check carries what the verification
// would have written, and the caller writes that where a serial run writes
// it, so the verdicts, the first refusal and the log are those of a serial
// check.
//
// The object belongs to the validating thread and must not outlive the
// transactions: its destructor withdraws the checks no worker has started
// and waits for the running ones. A worker and the validating thread meet
// only in a check's phase (an atomic) and in State::mutex, taken to wait for
// a running check.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "consensus/Transaction.h"

class SignatureCheckPool;

// Both signatures of one witness, checked as transaction validation checks
// them: ECDSA first, SPHINCS+ only when ECDSA passed.
struct WitnessVerdict {
    bool ecdsaValid = false;
    std::string ecdsaReport;  // the lines the ECDSA verification wrote
    bool pqValid = false;
    std::string pqReport;     // the lines the SPHINCS+ verification wrote
};

class TransactionChecks {
public:
    // Posts, for each transaction in list order, its id and then one check
    // per witness (for a transaction with inputs). With a pool of no
    // workers nothing is posted and every check runs when it is asked for:
    // a serial check.
    TransactionChecks(SignatureCheckPool& pool, std::span<const Transaction> transactions);
    ~TransactionChecks();
    TransactionChecks(const TransactionChecks&) = delete;
    TransactionChecks& operator=(const TransactionChecks&) = delete;

    // What Transaction::calculateId gives for `tx`, which must be an element
    // of the list itself (not a copy): made on this thread when no worker
    // has started it, else awaited. Null when `tx` is not in the list or
    // the calculation throws (the caller's own call throws it again). Any
    // other exception out of making a check is thrown here, to the taker,
    // as the serial check would throw it; the check counts as done.
    [[nodiscard]] const std::string* id(const Transaction& tx);

    // The verdict of witness `witness` of `tx` (an element of the list), as
    // for id. Null when `tx` is not in the list or its witness cannot be
    // checked as it stands (no canonical hybrid key, or no signing hash);
    // the caller's own rules refuse such a witness before its signatures
    // are looked at. Throws what the check threw, as id does.
    [[nodiscard]] const WitnessVerdict* verdict(const Transaction& tx, size_t witness);

    // How many checks the list gives: one per transaction and one per
    // witness of each transaction with inputs.
    [[nodiscard]] size_t size() const noexcept;

private:
    struct State;
    // Withdraws the checks no thread has claimed and waits for the claimed ones.
    void withdraw() noexcept;
    [[nodiscard]] size_t checkOf(const Transaction& tx, size_t slot) const;
    std::shared_ptr<State> state_;  // shared with the tasks still queued on the pool
};
