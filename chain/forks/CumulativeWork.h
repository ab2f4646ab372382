// Cumulative proof of work as the chain state passes it around: the sum over
// blocks of floor(2^256 / (target + 1)), an unsigned integer of unbounded
// width. Fork choice compares it as a number; the light-wallet snapshot
// carries it as decimal text. Pure helpers; no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "consensus/Block.h"

namespace CumulativeWork {

using Work = boost::multiprecision::cpp_int;

// The work of one block: 0 for a zero target, else floor(2^256 / (T + 1))
// with T the target of its bits.
[[nodiscard]] Work blockWork(const Block& block);

// blockWork remembered by bits: a branch or a pool mostly carries one or two
// kinds of bits, so each is divided out once. Not thread-safe; one per walk.
class WorkByBits {
public:
    [[nodiscard]] const Work& of(const Block& block) {
        const auto [entry, added] = works_.try_emplace(block.bits);
        if (added) entry->second = blockWork(block);
        return entry->second;
    }

private:
    std::unordered_map<uint32_t, Work> works_;
};

// The sum of blockWork over `blocks`; 0 for none.
[[nodiscard]] Work chainWork(const std::vector<Block>& blocks);

// The work as decimal digits without leading zeros ("0" for none).
[[nodiscard]] std::string toDecimal(const Work& work);

// True for a non-empty run of the digits 0-9 whose value is above 0.
[[nodiscard]] bool isPositiveDecimal(std::string_view text) noexcept;

// The sign of a - b for two decimal texts of the digits 0-9, compared as
// integers of unbounded width (leading zeros do not count). Throws
// std::invalid_argument for any other text.
[[nodiscard]] int compare(std::string_view a, std::string_view b);

}  // namespace CumulativeWork
