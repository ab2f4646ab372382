/*
 * Builds a block from four given fields, leaving the hash, roots and proof-of-work values at their
 * defaults, and appends transactions.
 */
#include "consensus/Block.h"

Block::Block(int index_, int64_t timestamp_, const std::string& data_, const std::string& previousHash_)
    : index(index_), timestamp(timestamp_), data(data_), previousHash(previousHash_) {}

void Block::addTransaction(const Transaction& tx) { transactions.push_back(tx); }
