// One call of the frame reader with everything it produced: its result, the
// message, the bytes its reservation held afterwards and the log lines it
// wrote, so that a table of cases can compare all of them.
#pragma once

#include <cstdint>
#include <string>

#include "net/MessageType.h"

namespace orvane::test {

struct FrameRead {
    int result = 0;
    uint8_t type = 0;
    std::string payload;
    uint64_t reservedBytes = 0;  // held by the frame's reservation when the reader returned
    std::string log;             // standard error written during the call
};

// Reads one frame from `fd`, its bytes charged to `ip` when one is given;
// the reservation is given back before returning.
[[nodiscard]] FrameRead readFrameFrom(int fd, bool verified, bool allowLarge, const std::string& ip = "");

// A payload whose bytes depend on their position, so that a piece out of
// place or missing shows.
[[nodiscard]] std::string patternPayload(size_t length);

}  // namespace orvane::test
