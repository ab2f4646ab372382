// The signature checks of every grouped witness of a list of transactions
// (a block's), started on the check pool as soon as the list is known and
// taken one by one by the validating thread when its walk over the
// transactions, in order, reaches each witness. A check depends only on its
// transaction, never on the UTXO view, so running it early changes nothing;
// it carries what the verification would have written, and the caller
// writes that where a serial run writes it, so the verdicts, the first
// refusal and the log are those of a serial check.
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

class WitnessChecks {
public:
    // Posts one check per witness of every transaction with inputs, in
    // list order. With a pool of no workers nothing is posted and every
    // check runs when it is asked for: a serial check.
    WitnessChecks(SignatureCheckPool& pool, std::span<const Transaction> transactions);
    ~WitnessChecks();
    WitnessChecks(const WitnessChecks&) = delete;
    WitnessChecks& operator=(const WitnessChecks&) = delete;

    // The verdict of witness `witness` of `tx`, which must be an element of
    // the list itself (not a copy): made on this thread when no worker has
    // started it, else awaited. Null when `tx` is not in the list or its
    // witness cannot be checked as it stands (no canonical hybrid key, or
    // no signing hash); the caller's own rules refuse such a witness before
    // its signatures are looked at.
    [[nodiscard]] const WitnessVerdict* verdict(const Transaction& tx, size_t witness);

private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the tasks still queued on the pool
};
