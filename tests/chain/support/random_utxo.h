// Random UTXO sets and random changes of them for the tests of the state
// root's cached leaf digests and of the working view: well-formed entries
// whose txids come from a small pool (so several outputs share one txid and
// index order matters), drawn from a seeded generator so a failure repeats.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chain/UTXO.h"

namespace orvane::test {

class RandomUtxo {
public:
    explicit RandomUtxo(uint64_t seed) : random_(seed) {}

    // 64 lowercase hex digits; about one in four starts with the digits of `prefix` (a narrow key range).
    [[nodiscard]] std::string txid(const std::string& prefix = "7f3") {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string id(64, '0');
        for (char& c : id) c = kDigits[random_() % 16];
        if (random_() % 4 == 0) id.replace(0, prefix.size(), prefix);
        return id;
    }

    [[nodiscard]] UTXOPointer outpoint() { return {txid(), static_cast<int32_t>(random_() % 12)}; }

    [[nodiscard]] UTXOInfo output() {
        const uint64_t flags = random_() % 3;  // never both
        return {static_cast<int64_t>(1 + random_() % 5000000000), txid().substr(0, 40),
                static_cast<int32_t>(random_() % 100000), flags == 1, flags == 2};
    }

    [[nodiscard]] UTXOSet set(size_t entries) {
        UTXOSet set;
        while (set.size() < entries) set[outpoint()] = output();
        return set;
    }

    // Any key of `set` (which must not be empty).
    [[nodiscard]] const UTXOPointer& keyOf(const UTXOSet& set) {
        auto at = set.begin();
        std::advance(at, static_cast<std::ptrdiff_t>(random_() % set.size()));
        return at->first;
    }

    [[nodiscard]] uint64_t below(uint64_t bound) { return random_() % bound; }

private:
    std::mt19937_64 random_;
};

// What a copy of `base` holds after erasing `removed` and setting `added`.
inline UTXOSet changedCopy(const UTXOSet& base, const std::set<UTXOPointer>& removed, const UTXOSet& added) {
    UTXOSet copy = base;
    for (const UTXOPointer& outpoint : removed) copy.erase(outpoint);
    for (const auto& [outpoint, output] : added) copy[outpoint] = output;
    return copy;
}

}  // namespace orvane::test
