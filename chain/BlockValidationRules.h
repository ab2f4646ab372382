// The transaction stage of block validation, apart from the header and
// proof-of-work checks of node_block_validation.cpp: the transaction list,
// the fixed genesis coinbase, the fees a block's coinbase may claim, the
// coinbase of every later block and the state root. Each check writes its
// refusal line (where the rule has one) to stderr and returns false; the
// caller owns the UTXO view it passes (and the set below it) and any lock
// around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chain/UTXO.h"
#include "chain/UtxoOverlay.h"
#include "consensus/Block.h"

class Node;

namespace BlockRules {

inline constexpr uint32_t kGenesisBits = Block::HARDCORE_BITS;
inline constexpr uint64_t kMaxTransactionSize = Block::MAX_TX_SIZE;
inline constexpr size_t kMaxCoinbaseOutputs = 1000;
inline constexpr size_t kAlphaCoinbaseOutputs = 49;
inline constexpr int64_t kAlphaCoinbaseSum = 10512011531566544;

// The genesis coinbase: exactly 49 outputs summing to the fixed total. Adds nothing to any map.
[[nodiscard]] bool checkAlphaCoinbase(const Transaction& coinbase);

// The fees of every transaction with inputs in `block`, replayed in block
// order on a copy of `before` (so a transaction may spend an output of an
// earlier one in the same block, never of a later one). Empty, without a
// line, when an input is missing or worthless, an output is below 1, inputs
// are below outputs or a sum leaves the int64 range.
[[nodiscard]] std::optional<int64_t> collectFees(const Block& block, const UtxoOverlay& before);
[[nodiscard]] std::optional<int64_t> collectFees(const Block& block, const UTXOSet& before);

// The coinbase of a block above 0 against the block's reward and fees,
// judged on `utxo` as it stands before any other transaction of the block;
// on success its outputs are in `utxo`.
[[nodiscard]] bool checkCoinbase(const Node& node, const Block& block, const Transaction& coinbase, UtxoOverlay& utxo);

// Steps of Node::isBlockValid after the proof of work: every transaction of
// `block` judged in order and applied to `view`, then the root of the view
// against the block's stateRoot. True when the view holds the state after
// the block. A failing non-coinbase transaction's id goes to *failedTxId.
// Throws what transaction validation or the id calculation throws.
[[nodiscard]] bool applyBlockTransactions(const Node& node, const Block& block, UtxoOverlay& view,
                                          std::string* failedTxId);
// The same on a set, which then holds what the view held (on false, part of the block).
[[nodiscard]] bool applyBlockTransactions(const Node& node, const Block& block, UTXOSet& utxo, std::string* failedTxId);

}  // namespace BlockRules
