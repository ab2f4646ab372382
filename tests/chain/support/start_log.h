// What a chain-state start-up wrote tells whether it found its store as a
// clean stop leaves it or had to repair something first: a tip it had to
// recover or rewind, a cached UTXO state it could not use, or an audit of
// the stored roots that a clean stop would have marked as done.
#pragma once

#include <string>
#include <string_view>

namespace orvane::test {

[[nodiscard]] inline bool startNeededRepair(std::string_view log) {
    for (const std::string_view sign : {"[CHAIN RECOVERY]", "[UTXO CACHE] Stale or invalid snapshot rejected",
                                        "[UTXO CACHE] Supply metadata mismatch", "Auditing deterministic UTXO roots"}) {
        if (log.find(sign) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace orvane::test
