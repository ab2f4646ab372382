// The building blocks of the consensus lock that start-up runs before the
// chain state serves anything: reading a stored consensus value, refusing a
// database whose stored value differs from the program's own, and the text
// whose CRC-32 is the consensus checksum. Free functions over a ChainStore,
// so they can be tested without a whole Node; no lock is taken (the store
// is internally synchronised).
#pragma once

#include <string>

#include "chain/ChainStore.h"

namespace ConsensusChecks {

// The stored value of `key`, or the empty string when the key is missing or
// the read fails for any other reason. Never throws.
[[nodiscard]] std::string dbGet(const ChainStore& store, const std::string& key);

// Returns when the value stored under `key` equals `expected` byte for byte
// (a missing key reads as empty). Otherwise writes the framed mismatch report
// naming the key, both values and `dbPath` to stderr and throws
// std::runtime_error "CONSENSUS MISMATCH: Cannot use DB created with different Block parameters".
void requireDbValue(const ChainStore& store, const std::string& dbPath, const std::string& key,
                    const std::string& expected);

// The text the consensus checksum is taken over: the monetary, mempool, size
// and chain-protection constants, the format tags and the genesis identity
// values, run together in decimal with nothing between them.
[[nodiscard]] std::string consensusChecksumText();

// The largest supply the subsidy schedule can ever pay, capped at
// Block::MAX_SUPPLY (writes one line if the sum ever runs away).
[[nodiscard]] int64_t theoreticalMaxSupply();

}  // namespace ConsensusChecks
