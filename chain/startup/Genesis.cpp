#include "chain/startup/Genesis.h"

#include <array>
#include <cstdio>
#include <string>

#include "chain/utxo/UtxoRoot.h"

namespace Genesis {
namespace {

// The amounts of the 49 coinbase outputs, in output order. Those with a
// name are the block's consensus constants; the rest are the commitment's
// numeric parameters in the order the coinbase has always listed them.
constexpr std::array<int64_t, 49> kCoinbaseAmounts = {
    Block::INITIAL_BLOCK_REWARD,
    Block::ONE_ORV,
    Block::MAX_SUPPLY,
    Block::TARGET_BLOCK_TIME_SECONDS,
    Block::BLOCKS_PER_YEAR,
    Block::HALVING_INTERVAL_BLOCKS,
    Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS,
    Block::REQUIRED_CONFIRMATIONS,
    Block::COINBASE_MATURITY,
    Block::HARDCORE_BITS,
    Block::HARDCORE_MAX_HEIGHT_DIFFERENCE,
    Block::HARDCORE_PROTECTION_ACTIVATION_HEIGHT,
    0,
    Block::HARDCORE_MAX_TIME_BEHIND_SECONDS,
    Block::HARDCORE_MAX_REORG_BLOCKS,
    Block::HARDCORE_IMMUTABLE_DEPTH,
    0,
    Block::HARDCORE_MAX_BLOCK_TIME_GAP,
    Block::HARDCORE_MAJOR_FORK_CONFIRMATIONS,
    Block::HARDCORE_MIN_PEER_CONSENSUS,
    2048, 1024, 64, 100, 100, 64, 64, 16777216, 10000, 0, 0, 20,
    Block::MIN_OUTPUT_DUST,
    Block::MIN_TX_FEE_PER_KB,
    Block::MAX_MEMPOOL_TXS,
    Block::MEMPOOL_RETENTION_SECONDS,
    Block::MAX_MEMPOOL_AGE_SECONDS,
    Block::MAX_TX_SIZE,
    1000, 1000, 49856, 64, 64, 64, 40, 144, 194, 200, 1,
};

// 38 zeros and the index as two upper-case hex digits: deliberately not a
// canonical address, so these outputs can never be spent.
std::string unspendableAddress(size_t index) {
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02X", static_cast<unsigned>(index));
    return std::string(38, '0') + digits;
}

}  // namespace

Transaction buildAlphaCoinbase() {
    Transaction coinbase;
    coinbase.timestamp = ChainIdentity::GENESIS_TIMESTAMP;
    coinbase.outputs.reserve(kCoinbaseAmounts.size());
    for (size_t i = 0; i < kCoinbaseAmounts.size(); ++i) {
        coinbase.outputs.emplace_back(kCoinbaseAmounts[i], unspendableAddress(i));
    }
    coinbase.message = Block::buildAlphaCoinbaseMessage();
    coinbase.id = coinbase.calculateId();
    return coinbase;
}

Block buildAlphaBlock() {
    Block block(0, ChainIdentity::GENESIS_TIMESTAMP, GENESIS_DATA, Block::HARDCORE_PREVIOUS_HASH);
    block.nonce = ChainIdentity::GENESIS_NONCE;
    block.bits = Block::HARDCORE_BITS;
    block.vramMB = 2048;
    block.ramWalkSteps = 1024;
    block.stateRoot = UtxoRoot::calculateUtxoRoot({});
    block.addTransaction(buildAlphaCoinbase());
    block.finalizeMerkleRoot();
    block.hash = std::string(ChainIdentity::GENESIS_HASH);
    block.prevPoworvCommitment = Block::HARDCORE_PREVIOUS_HASH;
    block.poworvCommitment = std::string(ChainIdentity::GENESIS_POW_COMMITMENT);
    return block;
}

}  // namespace Genesis
