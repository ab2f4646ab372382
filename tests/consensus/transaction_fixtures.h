// Small transactions shared by the codec and digest tests, so both pin the
// same record.
#pragma once

#include "consensus/Transaction.h"

namespace orvane::test {

// Two inputs authorised by one grouped witness.
inline Transaction groupedWitness() {
    Transaction tx;
    tx.timestamp = 2;
    tx.inputs = {{"aa", 0, 0}, {"bb", 3, 0}};
    tx.outputs.emplace_back(7, "cd");
    tx.message = "hi";
    tx.witnesses = {{"3045", "02ab", {1, 2, 3}}};
    return tx;
}

}  // namespace orvane::test
