// Small helpers of the chain state's consensus rules: compact bits and 256-bit
// targets, the lenient hex decoder that targets and checked hashes go through,
// the canonical-hex test, the hybrid-key check of a witness and the median
// time past of a window of blocks. All but medianTimePast are pure; that one
// reads the timestamps through Node::storedBlockTime, which takes chainMutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/Block.h"
#include "consensus/Transaction.h"

class Node;

namespace ChainHelpers {

// Canonical compact bits of a 32-byte big-endian target (the caller
// guarantees 32 bytes); 0 for the zero target.
[[nodiscard]] uint32_t targetToBits(const std::vector<uint8_t>& target);

// The 32-byte big-endian target of compact bits, the bytes of Block::bitsToTarget.
[[nodiscard]] std::vector<uint8_t> bitsToTargetBytes(uint32_t bits);

// One byte per pair of characters, each pair read with strtol in base 16 and
// cut to 8 bits; no validation (an odd last character is decoded alone).
// Callers pass only canonical hex, for which this equals fromHex.
[[nodiscard]] std::vector<uint8_t> hexToBytes(const std::string& hex);

// True iff the text has exactly `length` characters, each 0-9 or a-f.
[[nodiscard]] bool isCanonicalLowerHex(std::string_view text, size_t length) noexcept;

// True iff the witness's hybrid key is 194 lowercase hex characters starting
// "02" or "03" that split into a 66-character ECDSA key and 64 SPHINCS+
// bytes; those bytes then replace pqKeyOut, which is untouched otherwise.
[[nodiscard]] bool extractCanonicalHybridKey(const TransactionWitness& witness, std::vector<uint8_t>& pqKeyOut);

// The median (element n/2 after an ascending sort) of the timestamps of the
// blocks at heights max(0, height - 10) .. height, each taken from
// `historyOverrides` when it holds that height, else those of the stored
// blocks (Node::storedBlockTime: the active chain's recent headers, no block
// decoded); 0 for a negative height. The store's lookup errors pass through.
[[nodiscard]] int64_t medianTimePast(const Node* node, int height, const std::map<int, Block>* historyOverrides);

}  // namespace ChainHelpers
