// Whether a block a peer sent earns the decoding of its transactions. A
// block's transactions can make its decoded objects several times its bytes,
// so the node first judges what the encoding says before them: a header that
// could not become part of any chain this node keeps is refused before a
// single transaction is built. Pure apart from the clock and the
// proof-of-work hash; no lock.
#pragma once

#include <optional>
#include <string>

#include "consensus/Block.h"

namespace orvane::net {

// Nothing when the header earns the decoding; otherwise the reason, one line
// of text. What it asks is what every block must show on its own, before
// its parent is even looked at (a block whose parent is unknown goes to the
// orphan pool, which asks the same): the genesis block's own hash at
// height 0; elsewhere version 1 without legacy fields, the memory profile
// its bits demand, canonical bits no easier than the base target, a time
// at most two hours ahead, and a hash within the target that is the
// header's own proof-of-work hash.
[[nodiscard]] std::optional<std::string> refusalBeforeTransactions(const EncodedBlockHeader& header);

}  // namespace orvane::net
