// Unpacking an LZ4 payload a peer sent, within the inbound payload budget:
// the unpacked buffer can be up to 255 times the bytes that arrived, so its
// room is reserved like a frame's before it is taken, and held as long as
// the caller keeps the reservation (as long as the buffer lives).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/InboundBudget.h"

namespace orvane::net {

// Exactly `size` bytes unpacked from the LZ4 block `compressed`, their room
// first added to `reservation`. Throws std::runtime_error, before anything is
// reserved or allocated, for a size the compressed bytes cannot give or that
// the budget (or the reservation's IP share) cannot take; and for a block that
// does not give exactly `size` bytes, the room then staying reserved until released.
[[nodiscard]] std::string unpackLz4WithinBudget(std::string_view compressed, uint32_t size,
                                                InboundPayloadReservation& reservation);

}  // namespace orvane::net
