// The chain state's store lookups and accessors: blocks by height, hash and
// transaction id, the block-hash index, the total mined supply, the tip and a
// few small members. Every lookup is a point read; none scans the store.
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "chain/store/DecimalText.h"
#include "chain/startup/Genesis.h"
#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "chain/ChainHelpers.h"

namespace {

// Orvlings as ORV in the stream's default floating-point form.
std::string orvText(int64_t orvlings) {
    std::ostringstream out;
    // Display only: the division goes through a double and the stream keeps six significant
    // digits, so 1234567890123 orvlings print as 1234.57. Amounts that must stay exact are written
    // with std::to_string instead.
    out << static_cast<double>(orvlings) / 1e9;
    return out.str();
}

// The texts of one secondary index (block hash or transaction id -> height).
struct IndexTexts {
    // A reference, not a copy: the callers bind it to namespace-scope key constants, which their
    // function-local static tables can refer to for as long as those are used.
    const std::string& prefix;
    bool namesBlocks;  // a missing record is a missing block (BlockNotFound)
    const char* malformedKey;
    const char* notFound;
    const char* readError;
    const char* corrupt;
    const char* mismatch;
};

// The height a secondary index record names, checked against the tip.
int readIndexedHeight(const Node& node, const IndexTexts& texts, const std::string& key) {
    // Checked before the key is built, so a malformed argument throws without a store read and is
    // not mistaken for a missing record.
    if (!ChainHelpers::isCanonicalLowerHex(key, 64)) throw std::runtime_error(texts.malformedKey);
    std::string value;
    const StoreStatus status = node.db->get(texts.prefix + key, value);
    if (status.notFound) {
        if (texts.namesBlocks) throw BlockNotFound(texts.notFound);
        throw std::runtime_error(texts.notFound);
    }
    if (!status.ok) {
        // The relaxed add only counts; it orders no other memory. A missing record is an ordinary
        // answer and has already left above, uncounted.
        node.storeReadFailures.fetch_add(1, std::memory_order_relaxed);
        throw std::runtime_error(texts.readError + status.text);
    }
    int64_t height = 0;
    // The tip bounds the height: with the tip at 100, "100" passes while "101", "-1" and "12x" are
    // corrupt. On an empty chain the tip is -1, so no height passes. latestBlock is read here
    // without a lock of its own, which is why both callers take chainMutex first.
    if (parseWholeDecimal(value, height) != DecimalParse::Ok || height < 0 || height > node.latestBlock.index) {
        throw std::runtime_error(texts.corrupt);
    }
    return static_cast<int>(height);
}

}  // namespace

// Reads and decodes under chainMutex; the mutex is recursive, so the lookups by hash and by
// transaction id can call this while already holding it. Absence (BlockNotFound) and a failed read
// (StoreReadError) are thrown as different types because callers react differently: the collision
// check skips the first and lets the second through. The decoded block's own index is not compared
// with the height asked for; a caller that depends on it must check, as ensureBlockHashIndex does.
Block Node::getBlockByIndex(int height) const {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    std::string bytes;
    const StoreStatus status = db->get(StoreKeys::block(height), bytes);
    if (status.notFound) throw BlockNotFound("Block not found: " + std::to_string(height));
    if (!status.ok) {
        storeReadFailures.fetch_add(1, std::memory_order_relaxed);
        std::cerr << "[ERROR Node] Error retrieving block " << height << " from LevelDB: " << status.text << "\n";
        throw StoreReadError("DB error retrieving block: " + status.text);
    }
    return Block::fromRawData(bytes);
}

EncodedBlockHeader Node::getBlockHeaderByIndex(int height) const {
    std::string bytes;
    {
        // The lock covers just the store read. Decoding below works on the local bytes, so other
        // threads need not wait for it.
        std::lock_guard<std::recursive_mutex> lock(chainMutex);
        const StoreStatus status = db->get(StoreKeys::block(height), bytes);
        if (status.notFound) throw BlockNotFound("Block not found: " + std::to_string(height));
        if (!status.ok) {
            std::cerr << "[ERROR Node] Error retrieving block " << height << " from LevelDB: " << status.text << "\n";
            throw StoreReadError("DB error retrieving block: " + status.text);
        }
    }
    return Block::headerFromRawData(bytes);
}

Block Node::getBlockByHash(const std::string& hash) const {
    static const IndexTexts kTexts{LDB_KEY_BLOCK_HASH_PREFIX,
                                   true,
                                   "Malformed block hash",
                                   "Block not found by hash",
                                   "DB error retrieving block hash index: ",
                                   "Corrupt block hash index",
                                   "Block hash index does not match stored block"};
    // Held across both the index read and the block read, so that the tip the height was checked
    // against cannot move in between.
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    Block block = getBlockByIndex(readIndexedHeight(*this, kTexts, hash));
    // The index record is only a pointer to a height; comparing the hash keeps a stale record from
    // returning a different block.
    if (block.hash != hash) throw std::runtime_error(kTexts.mismatch);
    return block;
}

Block Node::getBlockByTxId(const std::string& txid) const {
    static const IndexTexts kTexts{LDB_KEY_TX_INDEX_PREFIX,
                                   false,
                                   "Malformed transaction id",
                                   "Transaction not found",
                                   "DB error retrieving transaction index: ",
                                   "Corrupt transaction index",
                                   "Transaction index does not match stored block"};
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    // The index leads to a height, not to a position in the block, so the transactions are
    // searched for the id and the whole block is returned.
    Block block = getBlockByIndex(readIndexedHeight(*this, kTexts, txid));
    for (const Transaction& tx : block.transactions) {
        if (tx.id == txid) return block;
    }
    throw std::runtime_error(kTexts.mismatch);
}

bool Node::blockHasActiveChainTransactionCollision(const Block& block) const {
    for (const Transaction& tx : block.transactions) {
        std::string value;
        const StoreStatus status = db->get(StoreKeys::txIndex(tx.id), value);
        if (status.notFound) continue;
        // A failed read must not pass for "no collision", so it is thrown rather than answered
        // with false.
        if (!status.ok) throw StoreReadError("Could not query transaction index: " + status.text);
        // An index record is only a pointer: one left by a write that landed
        // after reporting a failure, or by a cut that did not finish, may name
        // a height above the tip or a block without the id. Only an active
        // block that holds the id is a collision.
        int64_t height = -1;
        if (parseWholeDecimal(value, height) != DecimalParse::Ok || height < 0 || height > latestBlock.index) continue;
        Block indexed;
        try {
            indexed = getBlockByIndex(static_cast<int>(height));
        } catch (const BlockNotFound&) {
            // No block at that height means nothing there can hold the id. Other exceptions from
            // the lookup are not caught here and end the check.
            continue;
        }
        for (const Transaction& held : indexed.transactions) {
            if (held.id == tx.id) return true;
        }
    }
    return false;
}

// Makes sure blocks 0 to the tip have a hash record, rebuilding the index from the stored blocks
// when the marker does not name the current tip. Returns false on a failure and leaves the marker
// as it was unless the final write lands. An empty chain has nothing to index and succeeds at
// once.
bool Node::ensureBlockHashIndex() {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    if (latestBlock.index < 0) return true;

    std::string marker;
    const StoreStatus markerStatus = db->get(LDB_KEY_BLOCK_HASH_INDEXED_TIP, marker);
    // saveBlockReporting moves this marker in the same batch as the new block's hash record, so a
    // match with the tip spares reading the whole chain.
    if (markerStatus.ok && marker == latestBlock.hash) return true;
    // A missing marker just leads to a rebuild; a marker that could not be read stops here, before
    // the chain is walked.
    if (!markerStatus.ok && !markerStatus.notFound) {
        std::cerr << "[ERROR Node] Cannot inspect block-hash index marker: " << markerStatus.text << "\n";
        return false;
    }

    // Records are gathered here and written once after the loop, so an unreadable or malformed
    // block part-way returns with nothing written. The batch grows with the chain, while only one
    // decoded block is held at a time.
    StoreBatch batch;
    for (int height = 0; height <= latestBlock.index; ++height) {
        Block block;
        try {
            block = getBlockByIndex(height);
        } catch (const std::exception& error) {
            std::cerr << "[ERROR Node] Cannot index active block #" << height << ": " << error.what() << "\n";
            return false;
        }
        // A block stored under height 7 that says it is 8 would give the index a wrong pointer, so
        // it ends the rebuild.
        if (block.index != height || !ChainHelpers::isCanonicalLowerHex(block.hash, 64)) {
            std::cerr << "[ERROR Node] Refusing to index malformed block #" << height << ".\n";
            return false;
        }
        batch.put(StoreKeys::blockHash(block.hash), std::to_string(height));
    }
    // Goes into the same batch as the records it vouches for, so the marker does not stand without
    // them.
    batch.put(LDB_KEY_BLOCK_HASH_INDEXED_TIP, latestBlock.hash);
    const StoreStatus written = db->write(batch);
    if (!written.ok) {
        std::cerr << "[ERROR Node] Cannot persist block-hash index: " << written.text << "\n";
        return false;
    }
    std::cerr << "[STARTUP] [OK] Active block-hash index covers blocks 0-" << latestBlock.index << ".\n";
    return true;
}

void Node::loadTotalMinedSupply() {
    std::string value;
    const StoreStatus status = db->get(LDB_KEY_TOTAL_MINED_SUPPLY, value);
    // Reset before the status is looked at, so the early returns below leave 0 rather than an
    // earlier total.
    totalMined = 0;
    if (status.notFound) {
        std::cerr << "[INFO Node] Total mined supply not found in DB, initialized to 0.\n";
        return;
    }
    if (!status.ok) {
        std::cerr << "[ERROR Node] Error loading total mined supply from DB: " << status.text << "\n";
        return;
    }
    int64_t amount = 0;
    const char* reason = nullptr;
    switch (parseWholeDecimal(value, amount)) {
        case DecimalParse::Ok:
            // Both ends are allowed: 0 and exactly MAX_SUPPLY load. That matches
            // saveBlockReporting, which refuses a block only when the new total would exceed the
            // maximum.
            if (amount < 0 || amount > Block::MAX_SUPPLY) reason = "value outside monetary range";
            break;
        case DecimalParse::NoDigits:
            reason = "no decimal digits";
            break;
        case DecimalParse::OutOfRange:
            reason = "value outside 64-bit range";
            break;
        case DecimalParse::TrailingCharacters:
            reason = "value outside monetary range";
            break;
    }
    if (reason != nullptr) {
        std::cerr << "[WARN Node] Invalid total-mined metadata (" << reason
                  << "); deterministic state replay will repair it.\n";
        return;
    }
    totalMined = amount;
    std::cerr << "[INFO Node] Total mined supply loaded: " << orvText(totalMined) << " ORV\n";
}

// A failed write is logged and not reported to the caller; totalMined in memory stays unchanged
// either way.
void Node::saveTotalMinedSupply() {
    const StoreStatus status = db->put(LDB_KEY_TOTAL_MINED_SUPPLY, std::to_string(totalMined));
    if (!status.ok) {
        std::cerr << "[ERROR Node] Failed to save total mined supply to DB: " << status.text << "\n";
        return;
    }
    std::cerr << "[DEBUG Node] Total mined supply saved: " << orvText(totalMined) << " ORV\n";
}

Block Node::getLastBlock() const {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    if (latestBlock.index == -1) {
        std::cerr << "[ERROR Node] Blockchain is empty when trying to get the last block.\n";
        throw std::runtime_error("Blockchain is empty! Cannot get the last block.");
    }
    // A tip at height 0 whose hash is 64 zeros is treated as a placeholder and refused, so callers
    // do not build on it.
    if (latestBlock.index == 0 && latestBlock.hash == std::string(64, '0')) {
        std::cerr << "[WARN Node] latestBlock appears uninitialized. Consider rebuilding from disk.\n";
        throw std::runtime_error("latestBlock is not properly set.");
    }
    return latestBlock;
}

Block Node::getLatestBlock() const { return getLastBlock(); }

int Node::getChainSize() const {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    // Heights start at 0, so a tip at 41 means 42 blocks, and the empty chain's -1 gives 0.
    return latestBlock.index + 1;
}

bool Node::isChainEmpty() const {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    return latestBlock.index == -1;
}

int64_t Node::getTotalMined() const {
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    return totalMined;
}

ChainDisplaySnapshot Node::getChainDisplaySnapshot() const {
    // One lock for the whole copy, so height, hash, supply and the other fields describe the same
    // tip; separate getter calls could straddle a new block.
    std::lock_guard<std::recursive_mutex> lock(chainMutex);
    ChainDisplaySnapshot snapshot;
    snapshot.height = latestBlock.index;
    // On an empty chain only the height, a negative number, is filled in; the other fields keep
    // their defaults.
    if (latestBlock.index < 0) return snapshot;
    snapshot.totalMined = totalMined;
    snapshot.tipHash = latestBlock.hash;
    snapshot.timestamp = latestBlock.timestamp;
    snapshot.txCount = latestBlock.transactions.size();
    snapshot.bits = latestBlock.getBits();
    return snapshot;
}

void Node::setMiningAddress(const std::string& address) {
    {
        // The address has its own mutex, so reading or setting it does not wait for chain work
        // under chainMutex. The log line comes after the release and uses the argument, not the
        // shared member.
        std::lock_guard<std::mutex> lock(miningAddressMutex);
        miningAddress = address;
    }
    std::cerr << "[INFO Node] Mining address set to: " << address << "\n";
}

std::string Node::getMiningAddress() const {
    std::lock_guard<std::mutex> lock(miningAddressMutex);
    return miningAddress;
}

void Node::setNetworkNode(ChainNetwork* node) {
    // An atomic store, so no mutex is taken here.
    networkNode.store(node);
    std::cerr << "[DEBUG Node] Network node pointer set.\n";
}

Block Node::createAlphaBlock() const { return Genesis::buildAlphaBlock(); }
