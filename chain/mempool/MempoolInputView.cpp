// The candidate's input view without the whole-pool tables. Admission runs
// this twice per transaction under the chain-state locks, and with a full
// pool the naive form (every output of every pooled transaction in a map,
// every spent outpoint in a set, every depth in a table) would cost more
// than the signature checks. The result is the same: the reserved test needs
// only the candidate's outpoints, the change test and the depth only the
// candidate's mempool ancestors, and both are found in one backward walk,
// since a transaction is always admitted after its parents.
#include "chain/mempool/MempoolInputView.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "chain/mempool/MempoolLimits.h"

namespace {

// The first eight characters of an id as one number: a comparison that
// almost always settles without reading the rest of the string.
uint64_t prefixOf(std::string_view id) noexcept {
    uint64_t prefix = 0;
    std::memcpy(&prefix, id.data(), std::min<size_t>(sizeof prefix, id.size()));
    return prefix;
}

// A 4096-bit membership filter over id prefixes: no false negatives, and a
// false positive only costs the exact lookup that follows.
class PrefixFilter {
public:
    void add(uint64_t prefix) noexcept {
        const uint64_t bit = slot(prefix);
        words_[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
    [[nodiscard]] bool mayContain(uint64_t prefix) const noexcept {
        const uint64_t bit = slot(prefix);
        return (words_[bit >> 6] >> (bit & 63)) & 1;
    }

private:
    static uint64_t slot(uint64_t prefix) noexcept { return (prefix * 0x9E3779B97F4A7C15ULL) >> 52; }
    std::array<uint64_t, 64> words_{};
};

struct OutpointHash {
    size_t operator()(const UTXOPointer& outpoint) const noexcept {
        return std::hash<std::string>{}(outpoint.txid) ^ static_cast<size_t>(outpoint.outputIndex);
    }
};

// A mempool transaction that the candidate descends from.
struct Ancestor {
    size_t position = 0;  // in the pool
    const Transaction* tx = nullptr;
    int depth = 1;
};

using AncestorTable = std::unordered_map<std::string_view, Ancestor>;

// One walk from the newest pooled transaction to the oldest: marks the
// candidate's inputs that a pooled transaction spends, notes whether the
// candidate is pooled already, and collects the candidate's ancestors.
struct PoolWalk {
    std::vector<bool> reserved;  // per candidate input
    bool candidateInPool = false;
    AncestorTable ancestors;
};

PoolWalk walkPool(const std::vector<Transaction>& pool, const Transaction& candidate) {
    PoolWalk walk;
    walk.reserved.assign(candidate.inputs.size(), false);

    PrefixFilter spentFilter;
    std::unordered_multimap<UTXOPointer, size_t, OutpointHash> candidateInputs;  // outpoint -> input position
    PrefixFilter wantedFilter;
    std::unordered_set<std::string_view> wanted;
    for (size_t i = 0; i < candidate.inputs.size(); ++i) {
        const TransactionInput& input = candidate.inputs[i];
        candidateInputs.emplace(UTXOPointer{input.previousTxId, input.outputIndex}, i);
        spentFilter.add(prefixOf(input.previousTxId));
        if (wanted.insert(input.previousTxId).second) wantedFilter.add(prefixOf(input.previousTxId));
    }
    const uint64_t candidatePrefix = prefixOf(candidate.id);

    for (size_t position = pool.size(); position-- > 0;) {
        const Transaction& tx = pool[position];
        const uint64_t idPrefix = prefixOf(tx.id);
        if (idPrefix == candidatePrefix && tx.id == candidate.id) walk.candidateInPool = true;
        const bool isAncestor = wantedFilter.mayContain(idPrefix) && wanted.contains(tx.id) &&
                                !walk.ancestors.contains(tx.id);
        if (isAncestor) walk.ancestors.emplace(tx.id, Ancestor{position, &tx, 1});
        for (const TransactionInput& input : tx.inputs) {
            const uint64_t parentPrefix = prefixOf(input.previousTxId);
            if (spentFilter.mayContain(parentPrefix)) {
                const auto [first, last] = candidateInputs.equal_range({input.previousTxId, input.outputIndex});
                for (auto it = first; it != last; ++it) walk.reserved[it->second] = true;
            }
            // The parents of an ancestor lie earlier in the pool, still ahead of this walk.
            if (isAncestor && wanted.insert(input.previousTxId).second) wantedFilter.add(parentPrefix);
        }
    }
    return walk;
}

// Depths in pool order: 1 plus the greatest depth of a parent that stands
// earlier in the pool, or 1. An ancestor's parents are ancestors too.
void assignDepths(AncestorTable& ancestors) {
    std::vector<Ancestor*> inOrder;
    inOrder.reserve(ancestors.size());
    for (auto& [id, ancestor] : ancestors) inOrder.push_back(&ancestor);
    std::sort(inOrder.begin(), inOrder.end(), [](const Ancestor* a, const Ancestor* b) {
        return a->position < b->position;
    });
    for (Ancestor* ancestor : inOrder) {
        for (const TransactionInput& input : ancestor->tx->inputs) {
            const auto parent = ancestors.find(input.previousTxId);
            if (parent != ancestors.end() && parent->second.position < ancestor->position) {
                ancestor->depth = std::max(ancestor->depth, parent->second.depth + 1);
            }
        }
    }
}

// The one owner of all inputs of a pooled transaction, each input found in
// the base set or among the outputs of a transaction earlier in the pool;
// empty when one is found nowhere, has no owner, or the owners differ.
std::string ownerOf(const Ancestor& ancestor, const UTXOSet& base, const AncestorTable& ancestors) {
    std::string owner;
    for (const TransactionInput& input : ancestor.tx->inputs) {
        std::string_view found;
        if (const auto hit = base.find(UTXOPointer{input.previousTxId, input.outputIndex}); hit != base.end()) {
            found = hit->second.owner;
        } else if (const auto parent = ancestors.find(input.previousTxId);
                   parent != ancestors.end() && parent->second.position < ancestor.position &&
                   input.outputIndex >= 0 &&
                   static_cast<size_t>(input.outputIndex) < parent->second.tx->outputs.size()) {
            found = parent->second.tx->outputs[static_cast<size_t>(input.outputIndex)].receiverAddress;
        }
        if (found.empty()) return {};
        if (owner.empty()) {
            owner = found;
        } else if (owner != found) {
            return {};
        }
    }
    return owner;
}

}  // namespace

using Verdict = MempoolInputView::Verdict;

std::string MempoolInputView::refusalLine() const {
    switch (verdict) {
        case Verdict::ReservedInput:
            return "[MEMPOOL REJECT] Input is already reserved: " + outpoint.toString() + "\n";
        case Verdict::MissingInput:
            return "[MEMPOOL REJECT] Missing input or unconfirmed receipt: " + outpoint.toString() + "\n";
        case Verdict::Built:
        case Verdict::Refused:
            break;
    }
    return {};
}

MempoolInputView buildMempoolInputView(const UTXOSet& base, const std::vector<Transaction>& pool,
                                       const Transaction& candidate, int32_t baseHeight, UTXOSet& view) {
    MempoolInputView result;
    PoolWalk walk = walkPool(pool, candidate);
    result.candidateInMempool = walk.candidateInPool;
    assignDepths(walk.ancestors);

    int depth = 1;
    for (size_t i = 0; i < candidate.inputs.size(); ++i) {
        const TransactionInput& input = candidate.inputs[i];
        UTXOPointer outpoint{input.previousTxId, input.outputIndex};
        if (walk.reserved[i]) {
            result.verdict = Verdict::ReservedInput;
            result.outpoint = std::move(outpoint);
            return result;
        }
        if (const auto confirmed = base.find(outpoint); confirmed != base.end()) {
            view.emplace(std::move(outpoint), confirmed->second);
            continue;
        }
        const auto parent = walk.ancestors.find(input.previousTxId);
        const bool isChangeOutput =
            parent != walk.ancestors.end() && input.outputIndex >= 0 &&
            static_cast<size_t>(input.outputIndex) < parent->second.tx->outputs.size() && [&] {
                const std::string owner = ownerOf(parent->second, base, walk.ancestors);
                return !owner.empty() &&
                       owner == parent->second.tx->outputs[static_cast<size_t>(input.outputIndex)].receiverAddress;
            }();
        if (!isChangeOutput) {
            result.verdict = Verdict::MissingInput;
            result.outpoint = std::move(outpoint);
            return result;
        }
        const TransactionOutput& output = parent->second.tx->outputs[static_cast<size_t>(input.outputIndex)];
        view.emplace(std::move(outpoint), UTXOInfo{output.amount, output.receiverAddress, baseHeight + 1, false, true});
        depth = std::max(depth, parent->second.depth + 1);
    }
    result.depth = depth;
    const bool complete = view.size() == candidate.inputs.size();
    result.verdict = complete && depth <= MempoolLimits::kMaxAncestorDepth ? Verdict::Built : Verdict::Refused;
    return result;
}
