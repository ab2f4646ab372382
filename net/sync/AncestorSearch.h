// The order of the probes of a common-ancestor search, apart from the
// socket that asks them: back from the start in doubling steps until a
// shared block is found, then a binary search between it and the lowest
// differing height. The search stops after a number of probes or at a
// deadline, so that a slow peer cannot hold the calling connection thread
// for long. A pure function over its probe; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "net/NetClock.h"

namespace orvane::net {

enum class ProbeAnswer { Same, Different, NoAnswer };

struct AncestorSearchResult {
    enum class Kind { Found, NoAnswer, GenesisDiffers, OutOfTime };
    Kind kind = Kind::NoAnswer;
    int32_t height = -1;  // the shared height when Found
};

inline constexpr int kMaxAncestorProbes = 64;

// Searches from `start` (>= 0), which the peer has, downwards. `probe`
// compares the peer's block at a height with the local one. Out of time
// when a probe would be the (maxProbes + 1)th or would begin at or after
// `deadline` (read on the network clock).
[[nodiscard]] AncestorSearchResult searchCommonAncestor(int32_t start, const std::function<ProbeAnswer(int32_t)>& probe,
                                                        const NetTime& deadline, int maxProbes = kMaxAncestorProbes);

}  // namespace orvane::net
