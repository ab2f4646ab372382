// The Merkle tree over a block's transaction ids. It hashes hex text, not
// bytes: a node is the hex SHA3-256 of its two children's texts side by side,
// and an odd level repeats its last entry.

#include "consensus/Block.h"
#include "pow/sha3_digest.h"

namespace {

std::string nodeText(const std::string& left, const std::string& right) { return PoWOrV::sha3Hex(left + right); }

// The level above `level`, which gains a copy of its last entry when odd.
std::vector<std::string> parentLevel(std::vector<std::string>& level) {
    if (level.size() % 2 != 0) level.push_back(level.back());
    std::vector<std::string> parents;
    parents.reserve(level.size() / 2);
    for (size_t i = 0; i < level.size(); i += 2) parents.push_back(nodeText(level[i], level[i + 1]));
    return parents;
}

std::vector<std::string> transactionIds(const std::vector<Transaction>& transactions) {
    std::vector<std::string> ids;
    ids.reserve(transactions.size());
    for (const Transaction& tx : transactions) ids.push_back(tx.id);
    return ids;
}

}  // namespace

std::string Block::calculateMerkleRoot() const {
    if (transactions.empty()) return PoWOrV::sha3Hex({});
    std::vector<std::string> level = transactionIds(transactions);
    while (level.size() > 1) level = parentLevel(level);
    return level.front();
}

void Block::finalizeMerkleRoot() { merkleRoot = calculateMerkleRoot(); }

Block::MerkleProof Block::generateMerkleProof(const std::string& txid) const {
    size_t position = transactions.size();
    for (size_t i = transactions.size(); i-- > 0;) {
        if (transactions[i].id == txid) {
            position = i;
            break;
        }
    }
    if (position == transactions.size()) return {};

    MerkleProof proof;
    std::vector<std::string> level = transactionIds(transactions);
    while (level.size() > 1) {
        if (level.size() % 2 != 0) level.push_back(level.back());
        const bool siblingIsLeft = position % 2 != 0;
        proof.emplace_back(level[siblingIsLeft ? position - 1 : position + 1], siblingIsLeft);
        level = parentLevel(level);
        position /= 2;
    }
    return proof;
}
