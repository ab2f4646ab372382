#include "net/light_wallet/SnapshotAnswer.h"

#include <cstdint>

#include "chain/utxo/UtxoSnapshot.h"
#include "net/NetLog.h"

namespace orvane::net {

bool snapshotFitsAnchor(std::string_view snapshot, const Block& anchor) {
    // The chain state's own reader, held to entries in set order: the
    // client has no set to take the root from, and builds none for an
    // answer that will not install.
    UtxoSnapshot::Header header;
    if (!UtxoSnapshot::verifyInOrder(snapshot, header)) {
        netLog("[LIGHT WALLET] Rejected malformed or unauthenticated UTXO snapshot.");
        return false;
    }
    if (static_cast<int64_t>(header.height) != anchor.index || header.blockHash != anchor.hash ||
        header.utxoRoot != anchor.stateRoot) {
        netLog("[LIGHT WALLET] Snapshot anchor does not match the verified tip block.");
        return false;
    }
    return true;
}

}  // namespace orvane::net
