// Decoding one block a peer sent, in the order that bounds what it costs:
// the fields before the transactions first, judged on their own, then the
// transactions, every object they are decoded into charged to the inbound
// payload budget under the peer's IP before it is made. So a block's
// objects are paid for like the bytes that carried them, and a block whose
// objects its bytes cannot justify stops at the decoder's ceiling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "consensus/Block.h"
#include "net/io/InboundBudget.h"

namespace orvane::net {

struct DecodedPeerBlock {
    enum class Verdict {
        Decoded,         // `block` holds the block
        HeaderRefused,   // `reason` says why; no transaction was built
        NoRoom,          // the budget could not take the objects; nothing is the block's fault
    };
    Verdict verdict = Verdict::NoRoom;
    EncodedBlockHeader header;  // what the encoding says before its transactions
    std::optional<Block> block;
    std::string reason;
};

// Decodes `bytes`, charging the objects to `objects` (which holds them for
// as long as the caller keeps it, as long as the block lives). Throws
// std::runtime_error with the decoder's text for a malformed encoding,
// a block past its object ceiling included.
[[nodiscard]] DecodedPeerBlock decodePeerBlock(std::string_view bytes, InboundPayloadReservation& objects);
// The same when the caller has read the header already (Block::headerFromRawData of the same bytes).
[[nodiscard]] DecodedPeerBlock decodePeerBlock(std::string_view bytes, EncodedBlockHeader header,
                                               InboundPayloadReservation& objects);

}  // namespace orvane::net
