// The light-wallet client's look at a UTXO snapshot a peer sent for an
// anchor block it has already proven: one pass over the bytes that refuses,
// in the order and with the lines of the chain state's install, a snapshot
// that is malformed, whose entries do not give its root, or that belongs to
// another block, without building the set. A hostile answer so costs no
// memory beyond its bytes; only a snapshot that will install is parsed into
// a set. Pure but for its one log line; no lock.
#pragma once

#include <string_view>

#include "consensus/Block.h"

namespace orvane::net {

// Whether `snapshot` is a well-formed snapshot of entries in set order whose
// root is the one it states and whose height, block hash and root are those
// of `anchor`. False after "[LIGHT WALLET] Rejected malformed or
// unauthenticated UTXO snapshot." or "[LIGHT WALLET] Snapshot anchor does not
// match the verified tip block.".
[[nodiscard]] bool snapshotFitsAnchor(std::string_view snapshot, const Block& anchor);

}  // namespace orvane::net
