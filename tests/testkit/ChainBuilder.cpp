/*
 * Grows a chain in memory from the genesis block. A new block takes its index, previous hash and
 * bits from the chain so far; its transactions are applied to a copy of the UTXO set to get the
 * state root, and mining comes last, once everything else is set. Making a block leaves the
 * builder as it was. append applies the block to the builder's own set and then stores it, so the
 * blocks and the set stay in step.
 */
#include "testkit/ChainBuilder.h"

#include <algorithm>
#include <stdexcept>

#include "chain/startup/Genesis.h"
#include "chain/utxo/UtxoRoot.h"
#include "common/CryptoUtils.h"
#include "pow/poworv.h"
#include "testkit/PowSeam.h"
#include "testkit/RetargetRule.h"

namespace orvane::testkit {
namespace {

constexpr uint64_t kNonceLimit = uint64_t{1} << 24;
// At this height the shift in blockReward is 63, the largest that is defined for a 64-bit value;
// one block later it would be 64.
constexpr int32_t kLastRewardedHeight = 64 * Block::HALVING_INTERVAL_BLOCKS;

}  // namespace

int64_t blockReward(int32_t height) {
    if (height <= 0 || height > kLastRewardedHeight) return 0;
    // Subtracting one keeps block 525600 in the first period (shift 0, full reward); block 525601
    // is the first with shift 1 and half the reward.
    return Block::INITIAL_BLOCK_REWARD >> ((height - 1) / Block::HALVING_INTERVAL_BLOCKS);
}

void applyCoinbase(const Block& block, UTXOSet& set) {
    if (block.index == 0) return;
    if (block.transactions.size() != 1 || !block.transactions[0].inputs.empty()) {
        throw std::invalid_argument("the test kit applies coinbase-only blocks");
    }
    const Transaction& coinbase = block.transactions[0];
    for (size_t i = 0; i < coinbase.outputs.size(); ++i) {
        const TransactionOutput& output = coinbase.outputs[i];
        set[UTXOPointer{coinbase.id, static_cast<int32_t>(i)}] =
            UTXOInfo{output.amount, output.receiverAddress, block.index, true, false};
    }
}

void applyBlock(const Block& block, UTXOSet& set) {
    if (block.index == 0) return;
    for (const Transaction& tx : block.transactions) {
        const bool isCoinbase = tx.inputs.empty();
        std::string owner;
        bool oneOwner = true;
        // This pass only looks the inputs up: owners must be read before the entries are erased,
        // and a missing input throws before this transaction has changed the set. Earlier
        // transactions of the block stay applied.
        for (const TransactionInput& input : tx.inputs) {
            const auto spent = set.find(UTXOPointer{input.previousTxId, input.outputIndex});
            if (spent == set.end()) throw std::invalid_argument("spend of an output that is not unspent");
            if (owner.empty()) owner = spent->second.owner;
            oneOwner = oneOwner && spent->second.owner == owner;
        }
        for (const TransactionInput& input : tx.inputs) set.erase(UTXOPointer{input.previousTxId, input.outputIndex});
        // Two inputs of owner A with outputs to B and A make the second output change; one input
        // of A and one of B make no output change.
        const bool hasChange = !isCoinbase && oneOwner && !owner.empty();
        for (size_t i = 0; i < tx.outputs.size(); ++i) {
            const TransactionOutput& output = tx.outputs[i];
            const bool isChange = hasChange && output.receiverAddress == owner;
            set[UTXOPointer{tx.id, static_cast<int32_t>(i)}] =
                UTXOInfo{output.amount, output.receiverAddress, block.index, isCoinbase, isChange};
        }
    }
}

int64_t feesOf(const std::vector<Transaction>& spends, const UTXOSet& set) {
    // Each spend is applied to this copy once its inputs and outputs are summed, so a later spend
    // can use its outputs but not its inputs. Inputs of 100 with outputs of 60 and 30 add 10.
    UTXOSet view = set;
    Block carrier;
    carrier.index = 1;  // any height above the genesis block
    int64_t fees = 0;
    for (const Transaction& tx : spends) {
        for (const TransactionInput& input : tx.inputs) {
            const auto spent = view.find(UTXOPointer{input.previousTxId, input.outputIndex});
            if (spent == view.end()) throw std::invalid_argument("spend of an output that is not unspent");
            fees += spent->second.amount;
        }
        for (const TransactionOutput& output : tx.outputs) fees -= output.amount;
        carrier.transactions = {tx};
        applyBlock(carrier, view);
    }
    return fees;
}

void mineBlock(Block& block) {
    // Without the seam each nonce would cost a real verification and a
    // block some 2^24 of them; the kit refuses to link without it.
    static_cast<void>(powSeamLinked());
    // The profile and the target both derive from the bits, so the bits must be set before the
    // call.
    block.vramMB = OrvanePoWOrV::ramBufferMiB(block.bits, Block::HARDCORE_POWORV_SCALING);
    block.ramWalkSteps = OrvanePoWOrV::ramWalkSteps(block.bits, Block::HARDCORE_POWORV_SCALING);

    const std::vector<uint8_t> header = block.buildPowHeader();
    const std::vector<uint8_t> target = fromHex(Block::bitsToTarget(block.bits));
    for (uint64_t nonce = 0; nonce < kNonceLimit; ++nonce) {
        const PoWOrV::Hash32 hash = PoWOrV::verifyHashLowMemory(header, block.bits, nonce);
        // Bytes are compared from the front, so a target starting 00 ff rejects a hash starting 01
        // 00; a hash equal to the target passes.
        if (std::lexicographical_compare(target.begin(), target.end(), hash.begin(), hash.end())) continue;
        block.nonce = nonce;
        // Computed from the block itself, so the nonce has to be stored first.
        block.hash = block.calculateHashPoWOrV();
        return;
    }
    throw std::runtime_error("no nonce meets the bits of block " + std::to_string(block.index));
}

ChainBuilder::ChainBuilder() : ChainBuilder(Options{}) {}

// blocks_ is never empty, so tip() is valid from the start; the UTXO set starts empty because
// applyBlock adds nothing for block 0.
ChainBuilder::ChainBuilder(Options options) : options_(std::move(options)), blocks_{Genesis::buildAlphaBlock()} {}

Block ChainBuilder::addBlock() { return addBlockAt(tip().timestamp + options_.spacing); }

Block ChainBuilder::addBlockAt(int64_t timestamp) {
    append(makeNextBlock(timestamp));
    return tip();
}

void ChainBuilder::addBlocks(int count) {
    for (int i = 0; i < count; ++i) addBlock();
}

Block ChainBuilder::makeNextBlock() const { return makeNextBlock(tip().timestamp + options_.spacing); }

Block ChainBuilder::makeNextBlock(int64_t timestamp) const {
    const int32_t index = height() + 1;
    Block block(index, timestamp, options_.tag, tip().hash);
    block.bits = nextBits(blocks_);

    Transaction coinbase;
    coinbase.timestamp = timestamp;
    coinbase.outputs.emplace_back(blockReward(index), options_.minerAddress);
    coinbase.message = options_.tag;
    // Taken once the fields above are filled in; applyCoinbase keys the new outputs by this id.
    coinbase.id = coinbase.calculateId();
    block.addTransaction(coinbase);
    block.finalizeMerkleRoot();

    UTXOSet after = utxoSet_;
    applyCoinbase(block, after);
    block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
    mineBlock(block);
    return block;
}

Block ChainBuilder::makeNextBlockSpending(const std::vector<Transaction>& spends) const {
    Block block = makeNextBlock();
    // Last used before addTransaction, which may move the transactions. The new amount changes the
    // id and with it both roots, so the block makeNextBlock already mined has to be mined again.
    Transaction& coinbase = block.transactions.front();
    coinbase.outputs.front().amount += feesOf(spends, utxoSet_);
    coinbase.id = coinbase.calculateId();
    for (const Transaction& tx : spends) block.addTransaction(tx);
    block.finalizeMerkleRoot();
    UTXOSet after = utxoSet_;
    applyBlock(block, after);
    block.stateRoot = UtxoRoot::calculateUtxoRoot(after);
    mineBlock(block);
    return block;
}

Block ChainBuilder::addBlockSpending(const std::vector<Transaction>& spends) {
    append(makeNextBlockSpending(spends));
    return tip();
}

void ChainBuilder::append(const Block& block) {
    // Only the index is checked, so a block whose hash, bits or roots a test has altered is taken
    // as it is.
    if (block.index != height() + 1) {
        throw std::invalid_argument("block " + std::to_string(block.index) + " does not follow height " +
                                    std::to_string(height()));
    }
    if (block.transactions.size() <= 1) {
        applyBlock(block, utxoSet_);  // a lone coinbase cannot fail halfway
    } else {
        // A later spend can fail after earlier ones were applied, so the work is done on a copy;
        // on a throw the set and the blocks stay as they were.
        UTXOSet after = utxoSet_;
        applyBlock(block, after);
        utxoSet_.swap(after);
    }
    blocks_.push_back(block);
}

ChainBuilder ChainBuilder::branchAt(int32_t branchHeight, Options options) const {
    if (branchHeight < 0 || branchHeight > height()) {
        throw std::invalid_argument("no block at height " + std::to_string(branchHeight) + " to branch from");
    }
    ChainBuilder branch(std::move(options));
    // Block 0 comes from the constructor; the others keep their nonces and are replayed to rebuild
    // the UTXO set, without mining.
    for (int32_t h = 1; h <= branchHeight; ++h) branch.append(blocks_[h]);
    return branch;
}

}  // namespace orvane::testkit
