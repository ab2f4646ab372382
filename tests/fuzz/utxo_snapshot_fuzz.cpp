// The two readers of a UTXO snapshot ("OUTX") on hostile bytes: the chain
// state's decoder, which installs a snapshot, and the light wallet's one-pass
// check, which decides whether a peer's snapshot is worth installing. Neither
// throws. The wallet's check may pass only what the decoder installs, and
// must pass a valid snapshot in set order. What decodes must encode without
// a refusal to a snapshot that decodes to the same set and header (the same
// bytes when the entries came in set order).
#include <string>

#include "chain/UtxoSnapshot.h"
#include "common/ByteIO.h"
#include "consensus/Block.h"
#include "crypto/hex.h"
#include "fuzz/FuzzSupport.h"
#include "net/SnapshotAnswer.h"

using orvane::fuzz::check;

namespace {

// The anchor block the snapshot's header names (height, hash and root), as
// the light wallet would have proven it; an empty block for a short input.
Block anchorNamedBy(std::string_view bytes) {
    Block anchor;
    if (bytes.size() < UtxoSnapshot::HEADER_SIZE) return anchor;
    orvane::ByteReader in(orvane::fuzz::asBytes(bytes.substr(6)));
    anchor.index = static_cast<int32_t>(in.readBE<uint32_t>("height"));
    anchor.hash = orvane::hex::encodeLower(in.readBytes(32, "hash"));
    anchor.stateRoot = orvane::hex::encodeLower(in.readBytes(32, "root"));
    return anchor;
}

bool sameHeader(const UtxoSnapshot::Header& a, const UtxoSnapshot::Header& b) {
    return a.height == b.height && a.blockHash == b.blockHash && a.utxoRoot == b.utxoRoot &&
           a.entryCount == b.entryCount;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = orvane::fuzz::asText(data, size);
    UTXOSet set;
    UtxoSnapshot::Header header;
    const bool decoded = UtxoSnapshot::decode(bytes, set, header);
    const Block anchor = anchorNamedBy(bytes);
    const bool fits = orvane::net::snapshotFitsAnchor(bytes, anchor);
    check(!fits || decoded, "the light wallet passes a snapshot the chain state refuses to install");
    if (!decoded) return 0;
    check(set.size() == header.entryCount, "the header's count differs from the entries decoded");

    const std::string encoded = UtxoSnapshot::encode(header.height, header.blockHash, header.utxoRoot, set);
    UTXOSet again;
    UtxoSnapshot::Header againHeader;
    check(UtxoSnapshot::decode(encoded, again, againHeader), "the encoding of a decoded snapshot is refused");
    check(again == set && sameHeader(againHeader, header), "the encoding decodes to another snapshot");
    check(orvane::net::snapshotFitsAnchor(encoded, anchor), "the light wallet refuses a valid snapshot in set order");
    check(fits == (encoded == bytes), "the light wallet's order rule and the canonical bytes disagree");
    return 0;
}
