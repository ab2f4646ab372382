// UTXO sets for the chain tests: the sets of the known-answer file (written
// by tests/data/generators/utxo_root.py) and a hand-written snapshot builder
// whose every field a refusal case can bend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chain/UTXO.h"
#include "chain/utxo/UtxoRoot.h"
#include "common/ByteIO.h"
#include "support/test_data.h"

namespace orvane::test {

inline UTXOSet utxoSetFromJson(const nlohmann::json& entries) {
    UTXOSet set;
    for (const auto& e : entries) {
        set[{e.at("txid").get<std::string>(), e.at("index").get<int32_t>()}] =
            UTXOInfo{e.at("amount").get<int64_t>(), e.at("owner").get<std::string>(), e.at("height").get<int32_t>(),
                     e.at("coinbase").get<bool>(), e.at("change").get<bool>()};
    }
    return set;
}

// One entry as it stands in the bytes, before the reader judges it.
struct RawEntry {
    std::string txid;  // 64 hex
    uint32_t index = 0;
    uint64_t amount = 1;
    std::string owner = std::string(40, 'a');
    std::optional<uint16_t> ownerLength;  // the owner's size unless set
    uint32_t height = 0;
    uint8_t flags = 0;
};

// A snapshot written field by field. The root defaults to the root of the
// entries as a set would hold them (zeros when they cannot be committed), so
// that a case breaks only the rule it names.
struct RawSnapshot {
    std::string magic = "OUTX";
    uint16_t version = 1;
    uint32_t height = 10;
    std::string anchorHash = std::string(64, 'e');
    std::optional<std::string> root;
    std::optional<uint32_t> count;  // the number of entries unless set
    std::vector<RawEntry> entries;
    std::string trailing;

    [[nodiscard]] std::string entriesRoot() const {
        UTXOSet set;
        for (const RawEntry& e : entries) {
            set.emplace(UTXOPointer{e.txid, static_cast<int32_t>(e.index)},
                        UTXOInfo{static_cast<int64_t>(e.amount), e.owner, static_cast<int32_t>(e.height),
                                 (e.flags & 1) != 0, (e.flags & 2) != 0});
        }
        try {
            return UtxoRoot::calculateUtxoRoot(set);
        } catch (const std::exception&) {
            return std::string(64, '0');
        }
    }

    [[nodiscard]] std::string bytes() const {
        ByteWriter out;
        out.writeString(magic);
        out.writeBE<uint16_t>(version);
        out.writeBE<uint32_t>(height);
        out.writeBytes(unhex(anchorHash));
        out.writeBytes(unhex(root.value_or(entriesRoot())));
        out.writeBE<uint32_t>(count.value_or(static_cast<uint32_t>(entries.size())));
        for (const RawEntry& e : entries) {
            out.writeBytes(unhex(e.txid));
            out.writeBE<uint32_t>(e.index);
            out.writeBE<uint64_t>(e.amount);
            out.writeBE<uint16_t>(e.ownerLength.value_or(static_cast<uint16_t>(e.owner.size())));
            out.writeString(e.owner);
            out.writeBE<uint32_t>(e.height);
            out.writeU8(e.flags);
        }
        out.writeString(trailing);
        return {out.bytes().begin(), out.bytes().end()};
    }
};

}  // namespace orvane::test
