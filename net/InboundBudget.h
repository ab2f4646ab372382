// The process-wide budget of inbound payload bytes: every frame reader
// reserves the payload it is about to read here and gives it back once the
// message is handled, so that all peers together never hold more than
// 256 MiB of payload. One atomic counter, changed only by compare-exchange
// reservations and atomic releases; no lock.
#pragma once

#include <cstdint>

namespace orvane::net {

inline constexpr uint64_t kInboundPayloadLimit = 268435456;  // 256 MiB

// The bytes reserved by all readers now.
[[nodiscard]] uint64_t inboundPayloadReserved() noexcept;

// Whether `bytes` more would still fit under the limit right now (reserves nothing).
[[nodiscard]] bool inboundPayloadWouldFit(uint64_t bytes) noexcept;

// The payload bytes one frame holds in the budget. Owned by the reader's
// caller; gives its bytes back when released or destroyed, so that a
// reservation cannot outlive the message on any path out of the caller.
class InboundPayloadReservation {
public:
    InboundPayloadReservation() = default;
    ~InboundPayloadReservation() { release(); }
    InboundPayloadReservation(const InboundPayloadReservation&) = delete;
    InboundPayloadReservation& operator=(const InboundPayloadReservation&) = delete;

    // Adds `bytes` to this reservation when they fit under the limit;
    // false, with nothing added, when they do not.
    [[nodiscard]] bool tryAdd(uint64_t bytes) noexcept;

    // Gives every reserved byte back.
    void release() noexcept;

    [[nodiscard]] uint64_t bytes() const noexcept { return bytes_; }

private:
    uint64_t bytes_ = 0;
};

}  // namespace orvane::net
