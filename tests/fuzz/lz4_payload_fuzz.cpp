// The node's LZ4 framing on hostile bytes (a big-endian raw size, then one
// LZ4 block); the first byte picks the form: a single block (BLOCK_DATA_LZ4
// and the one-shot block answer), a block batch's container
// (BLOCKS_DATA_LZ4), or any payload unpacked within the inbound budget as the
// handlers and the light wallet's snapshot download do. Each refuses with
// std::runtime_error. LZ4 has many encodings of one text, so the round trip
// is by value: what unpacks must pack again into a payload that unpacks to
// the same bytes; and the budget must hold exactly the unpacked bytes while
// they live, and nothing once they are let go.
#include <cstring>
#include <stdexcept>
#include <string>

#include "crypto/endian.h"
#include "fuzz/FuzzSupport.h"
#include "net/ChainDataWire.h"
#include "net/InboundBudget.h"
#include "net/PayloadUnpacking.h"

using orvane::fuzz::check;
namespace wire = orvane::net;

namespace {

void singleBlock(std::string_view payload) {
    std::string block;
    try {
        block = wire::decodeBlockData(payload);
    } catch (const std::runtime_error&) {
        return;
    }
    const std::optional<std::string> packed = wire::encodeBlockData(block);
    check(packed.has_value(), "a block that unpacked cannot be packed");
    check(wire::decodeBlockData(*packed) == block, "a packed block unpacks to other bytes");
}

void batchContainer(std::string_view payload) {
    std::string container;
    try {
        container = wire::unwrapContainer(payload);
    } catch (const std::runtime_error&) {
        return;
    }
    const std::optional<std::string> packed = wire::wrapContainer(container);
    check(packed.has_value(), "a container that unpacked cannot be packed");
    check(wire::unwrapContainer(*packed) == container, "a packed container unpacks to other bytes");
}

void withinBudget(std::string_view payload) {
    if (payload.size() < 4) return;
    const uint32_t size = orvane::endian::loadBE<uint32_t>(reinterpret_cast<const uint8_t*>(payload.data()));
    const uint64_t before = wire::inboundPayloadReserved();
    {
        wire::InboundPayloadReservation reservation("192.0.2.1");
        std::string raw;
        bool unpacked = true;
        try {
            raw = wire::unpackLz4WithinBudget(payload.substr(4), size, reservation);
        } catch (const std::runtime_error&) {
            unpacked = false;
        }
        if (unpacked) {
            check(raw.size() == size, "unpacked bytes of another size than announced");
            check(reservation.bytes() == size && wire::inboundPayloadReserved() == before + size,
                  "the budget does not hold the unpacked bytes");
            const std::optional<std::string> packed = wire::compressLz4(raw);
            check(packed && wire::decompressLz4Exact(*packed, size) == raw, "packed bytes unpack to other bytes");
        }
    }
    check(wire::inboundPayloadReserved() == before, "unpacked bytes stayed reserved after they were let go");
}

constexpr void (*kDecoders[])(std::string_view) = {singleBlock, batchContainer, withinBudget};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [decoder, payload] = orvane::fuzz::select(data, size, std::size(kDecoders));
    if (decoder < std::size(kDecoders)) kDecoders[decoder](payload);
    return 0;
}
