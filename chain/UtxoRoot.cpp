#include "chain/UtxoRoot.h"

#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/ByteIO.h"
#include "common/CryptoUtils.h"
#include "pow/sha3_digest.h"

namespace UtxoRoot {
namespace {

constexpr std::string_view kLeafTag = "ORVANE_UTXO_LEAF_V1";
constexpr std::string_view kNodeTag = "ORVANE_UTXO_NODE_V1";
constexpr std::string_view kEmptyTag = "ORVANE_UTXO_EMPTY_V1";

[[noreturn]] void refuseMalformed() { throw std::runtime_error("Cannot commit malformed UTXO entry"); }

std::span<const uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

PoWOrV::Hash32 leafHash(const UTXOPointer& outpoint, const UTXOInfo& output) {
    const std::vector<uint8_t> txid = fromHex(outpoint.txid);
    const bool wellFormed = txid.size() == 32 && outpoint.outputIndex >= 0 && output.amount >= 1 &&
                            !output.owner.empty() && output.owner.size() <= 40 && output.height >= 0 &&
                            !(output.isCoinbase && output.isChange);
    if (!wellFormed) refuseMalformed();

    orvane::ByteWriter leaf(72 + output.owner.size());
    leaf.writeString(kLeafTag);
    leaf.writeBytes(txid);
    leaf.writeBE<uint32_t>(static_cast<uint32_t>(outpoint.outputIndex));
    leaf.writeBE<uint64_t>(static_cast<uint64_t>(output.amount));
    leaf.writeBE<uint32_t>(static_cast<uint32_t>(output.owner.size()));
    leaf.writeString(output.owner);
    leaf.writeBE<uint32_t>(static_cast<uint32_t>(output.height));
    leaf.writeU8(static_cast<uint8_t>((output.isCoinbase ? 1 : 0) | (output.isChange ? 2 : 0)));
    return PoWOrV::finalHashSHA3(std::span<const uint8_t>(leaf.bytes()));
}

PoWOrV::Hash32 nodeHash(const PoWOrV::Hash32& left, const PoWOrV::Hash32& right) {
    uint8_t record[kNodeTag.size() + 64];
    std::copy(kNodeTag.begin(), kNodeTag.end(), record);
    std::copy(left.begin(), left.end(), record + kNodeTag.size());
    std::copy(right.begin(), right.end(), record + kNodeTag.size() + 32);
    return PoWOrV::finalHashSHA3(std::span<const uint8_t>(record, sizeof(record)));
}

}  // namespace

std::string calculateUtxoRoot(const UTXOSet& set) {
    if (set.empty()) return PoWOrV::hashToHex(PoWOrV::finalHashSHA3(bytesOf(kEmptyTag)));

    std::vector<PoWOrV::Hash32> level;
    level.reserve(set.size());
    for (const auto& [outpoint, output] : set) level.push_back(leafHash(outpoint, output));

    // Pair from the start; an odd last digest is paired with itself.
    while (level.size() > 1) {
        std::vector<PoWOrV::Hash32> next;
        next.reserve((level.size() + 1) / 2);
        for (size_t i = 0; i < level.size(); i += 2) {
            next.push_back(nodeHash(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
        }
        level = std::move(next);
    }
    return PoWOrV::hashToHex(level.front());
}

}  // namespace UtxoRoot
