// Byte buffers of tens or hundreds of MB that are written once and handed on
// as a std::string (a UTXO snapshot). On first touch every 4 KiB page of a
// fresh buffer costs a page fault; the kernel is asked to back these with
// huge pages instead. A hint only: where it is not granted (or not Linux)
// the buffer is an ordinary one with the same bytes.
#pragma once

#include <cstddef>
#include <string>

namespace orvane {

// A string of `size` zero bytes.
[[nodiscard]] std::string makeLargeZeroedString(size_t size);

}  // namespace orvane
