// Small chains for the store tests: the genesis block followed by
// coinbase-only blocks with correct Merkle and state roots, written into a
// store with the same records block saving writes. The proof of work is not
// real; these blocks are for storage and lookups, not for validation.
#pragma once

#include <string>
#include <vector>

#include "chain/ChainStore.h"
#include "chain/UTXO.h"
#include "consensus/Block.h"

namespace orvane::test {

class StoredChainBuilder {
public:
    StoredChainBuilder();

    // The genesis block, then `count` blocks on top of the last one.
    [[nodiscard]] const std::vector<Block>& blocks() const noexcept { return blocks_; }
    const Block& extend();
    void extend(int count);

    // A block that would follow the current tip, without adding it.
    [[nodiscard]] Block next() const;

    // Writes block, block-hash and transaction records of `block`, the tip
    // record, and the three tip markers naming it, in one batch.
    static void writeActive(ChainStore& store, const Block& block);
    // Writes every block built so far as the active chain.
    void writeAll(ChainStore& store) const;

private:
    std::vector<Block> blocks_;
    UTXOSet utxo_;
};

}  // namespace orvane::test
