/*
 * Decodes a block in two stages, header then transactions; a refused header or a refused cost
 * comes back as a verdict, while a malformed encoding leaves as an exception.
 */
#include "net/sync/PeerBlockDecoding.h"

#include "consensus/ParsedBlockCost.h"
#include "net/sync/BlockHeaderGate.h"

#include <utility>

namespace orvane::net {

DecodedPeerBlock decodePeerBlock(std::string_view bytes, InboundPayloadReservation& objects) {
    return decodePeerBlock(bytes, Block::headerFromRawData(bytes), objects);
}

DecodedPeerBlock decodePeerBlock(std::string_view bytes, EncodedBlockHeader header,
                                 InboundPayloadReservation& objects) {
    DecodedPeerBlock decoded;
    decoded.header = std::move(header);
    if (std::optional<std::string> refusal = refusalBeforeTransactions(decoded.header)) {
        decoded.verdict = DecodedPeerBlock::Verdict::HeaderRefused;
        decoded.reason = std::move(*refusal);
        return decoded;
    }
    // The ceiling is derived from the encoded size, and the callback charges the caller's
    // reservation, so the charge outlasts this function.
    ParsedBlockCost cost(parsedCostCeiling(bytes.size()), [&objects](uint64_t more) { return objects.tryAdd(more); });
    try {
        decoded.block = Block::fromRawData(bytes, cost);
    } catch (const ParsedCostRefused& refused) {
        // Only a refused cost becomes a verdict; other exceptions pass through to the caller.
        decoded.verdict = DecodedPeerBlock::Verdict::NoRoom;
        decoded.reason = refused.what();
        return decoded;
    }
    decoded.verdict = DecodedPeerBlock::Verdict::Decoded;
    return decoded;
}

}  // namespace orvane::net
