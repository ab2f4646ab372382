// The records of the UTXO set: an outpoint and the unspent output it names.
// A UTXO set (and every view of one) is an ordered map between the two; its
// order is the order of the state-root leaves, so it is part of consensus.
// Plain values; whoever holds a set guards it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// An outpoint: the creating transaction's id (64 lowercase hex) and the output index.
struct UTXOPointer {
    std::string txid;
    int32_t outputIndex = 0;

    // By txid as a byte string (a proper prefix first), then by index as a signed number.
    [[nodiscard]] bool operator<(const UTXOPointer& other) const noexcept {
        const int byId = txid.compare(other.txid);
        return byId != 0 ? byId < 0 : outputIndex < other.outputIndex;
    }
    [[nodiscard]] bool operator==(const UTXOPointer&) const = default;

    // The first 8 characters of the id (all when shorter), ":" and the index.
    [[nodiscard]] std::string toString() const { return txid.substr(0, 8) + ":" + std::to_string(outputIndex); }
};

// One unspent output.
struct UTXOInfo {
    int64_t amount = 0;      // orvlings
    std::string owner;       // the 40-hex address that may spend it
    int32_t height = 0;      // the creating block's height (a mempool output: base height + 1)
    bool isCoinbase = false;
    bool isChange = false;   // pays back the single owner of all inputs of its transaction

    [[nodiscard]] bool operator==(const UTXOInfo&) const = default;
};

using UTXOSet = std::map<UTXOPointer, UTXOInfo>;
