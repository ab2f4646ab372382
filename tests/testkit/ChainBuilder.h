// Builds chains on top of the genesis block for tests, each block complete
// and mined under the proof-of-work seam: the previous hash, a timestamp
// `spacing` seconds after its parent, the bits of the retarget rule, the
// Merkle root, the state root of the UTXO set after the block, and a nonce
// whose hash meets the bits. Blocks are coinbase-only unless a test hands
// in spends, whose fees the coinbase then claims. A plain value (copy it to
// branch); no lock, one thread at a time. Linking it requires the seam.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain/UTXO.h"
#include "consensus/Block.h"

namespace orvane::testkit {

// The address the builder's coinbases pay by default (40 lowercase hex).
inline constexpr std::string_view kTestMinerAddress = "7e57000000000000000000000000000000000001";

// The subsidy of the block at `height`: 10000000000 orvlings halved every
// 525600 blocks, 0 for height 0 and beyond the 64th halving.
[[nodiscard]] int64_t blockReward(int32_t height);

// Adds the coinbase outputs of `block` to `set` at the block's height (block
// 0 adds nothing). Throws std::invalid_argument for a block that holds
// anything but one coinbase: the kit applies no spends.
void applyCoinbase(const Block& block, UTXOSet& set);

// Applies `block` to `set` the way the chain does, written apart from the
// chain's own code: each spend, in block order, removes its inputs and adds
// its outputs at the block's height, an output being change when it pays
// the one owner of all the spend's inputs; the coinbase adds its outputs as
// applyCoinbase does. Throws std::invalid_argument for an input that is not
// in the set, leaving the set partly applied.
void applyBlock(const Block& block, UTXOSet& set);

// What `spends` pay in fees on top of `set` (inputs less outputs, in block
// order, so a spend may use an output of an earlier one). Throws
// std::invalid_argument for an input that is in neither.
[[nodiscard]] int64_t feesOf(const std::vector<Transaction>& spends, const UTXOSet& set);

// Sets the block's profile for its bits, then searches nonces from 0 until
// Block::calculateHashPoWOrV() meets the target of the bits and stores that
// nonce and hash. Throws std::runtime_error when 2^24 nonces do not suffice.
void mineBlock(Block& block);

class ChainBuilder {
public:
    struct Options {
        std::string minerAddress = std::string(kTestMinerAddress);
        int64_t spacing = Block::TARGET_BLOCK_TIME_SECONDS;  // seconds between a block and its parent
        // Written into each block's data and coinbase message, so that two
        // builders with different tags make different blocks at one height.
        std::string tag;
    };

    // A chain holding only the genesis block.
    ChainBuilder();
    explicit ChainBuilder(Options options);

    // Mines the next block `spacing` seconds after the tip, appends it and
    // returns a copy of it.
    Block addBlock();
    // The same with the given timestamp.
    Block addBlockAt(int64_t timestamp);
    // Appends `count` blocks.
    void addBlocks(int count);

    // The next block, mined, not appended: for a test that alters it (and
    // then calls mineBlock again) or offers it to the chain state itself.
    [[nodiscard]] Block makeNextBlock() const;
    [[nodiscard]] Block makeNextBlock(int64_t timestamp) const;

    // The next block carrying `spends` after its coinbase, which claims the
    // reward and their fees; mined, not appended. Throws
    // std::invalid_argument when a spend's input is not unspent.
    [[nodiscard]] Block makeNextBlockSpending(const std::vector<Transaction>& spends) const;
    // The same, appended; returns a copy.
    Block addBlockSpending(const std::vector<Transaction>& spends);

    // Appends a block made by makeNextBlock, altered or not; throws
    // std::invalid_argument when its index is not the next height.
    void append(const Block& block);

    // A builder holding blocks 0 .. height of this one, with other options
    // (a different tag makes its blocks differ from this chain's).
    [[nodiscard]] ChainBuilder branchAt(int32_t height, Options options) const;

    [[nodiscard]] const std::vector<Block>& blocks() const noexcept { return blocks_; }
    [[nodiscard]] const Block& tip() const noexcept { return blocks_.back(); }
    [[nodiscard]] int32_t height() const noexcept { return tip().index; }
    // The UTXO set after the tip.
    [[nodiscard]] const UTXOSet& utxoSet() const noexcept { return utxoSet_; }
    [[nodiscard]] const Options& options() const noexcept { return options_; }

private:
    Options options_;
    std::vector<Block> blocks_;  // blocks_[h] is the block at height h
    UTXOSet utxoSet_;
};

}  // namespace orvane::testkit
