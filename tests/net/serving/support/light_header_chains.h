// Header chains for the light client's header-check tests, mined under the
// proof-of-work seam: HEADERS entries and payloads of blocks, a miner that
// keeps every field it is given (also a profile the bits do not give), a
// chain altered at one height and re-linked above it, and a long chain of
// bare headers at irregular spacings that crosses two retargets.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "consensus/Block.h"
#include "net/wire/LightClientWire.h"

namespace orvane::test {

[[nodiscard]] orvane::net::HeaderEntry headerEntryOf(const Block& block);

// The HEADERS payload of blocks[from] .. blocks[from + count - 1] (fewer
// when the chain ends first).
[[nodiscard]] std::string headersPayload(const std::vector<Block>& blocks, size_t from, size_t count);

// Searches nonces from 0 for one whose seam hash meets the target of the
// block's bits (or, with `aboveTarget`, misses it) and stores it with that
// hash; every other field stays as it is.
void mineUnderSeam(Block& block, bool aboveTarget = false);

// `chain` with `alter` applied to the block at `height` and every later
// block re-mined on top of the one before it, so that only the alteration
// differs from an honest chain.
[[nodiscard]] std::vector<Block> alteredChain(std::vector<Block> chain, int height,
                                              const std::function<void(Block&)>& alter);

// Genesis and `blocksAfterGenesis` blocks without transactions whose
// spacings cycle through 40, 610, 250, 5, 480, 120 and 245 s (250 s on
// average, so each retarget makes the target harder), each carrying the
// bits of the test kit's own retarget rule. Built once per length.
[[nodiscard]] const std::vector<Block>& seamHeaderChain(int blocksAfterGenesis);

}  // namespace orvane::test
