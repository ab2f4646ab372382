/*
 * Refuses an impossible size first, then reserves the room, and only then unpacks, so a refused
 * size costs neither budget nor decompression work.
 */
#include "net/PayloadUnpacking.h"

#include <stdexcept>

#include "net/ChainDataWire.h"

namespace orvane::net {

std::string unpackLz4WithinBudget(std::string_view compressed, uint32_t size, InboundPayloadReservation& reservation) {
    if (!lz4SizeIsPossible(compressed.size(), size)) {
        throw std::runtime_error("Announced size cannot come from the compressed data");
    }
    if (!reservation.tryAdd(size)) throw std::runtime_error("Inbound payload budget cannot take the unpacked bytes");
    return decompressLz4Exact(compressed, size);
}

}  // namespace orvane::net
