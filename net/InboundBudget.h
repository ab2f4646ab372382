// The process-wide budget of inbound payload bytes: every frame reader
// reserves the payload it is about to read here, and every handler the
// buffer it unpacks a payload into, and gives them back once the message is
// handled, so that all peers together never hold more than 256 MiB. Bytes
// charged to a peer's IP are held to that IP's share as well, so that a few
// addresses cannot take the whole budget from everyone else.
// The total is one atomic counter, changed only by compare-exchange
// reservations and atomic releases; the per-IP totals sit behind one mutex
// of this file's own, taken alone and briefly.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace orvane::net {

inline constexpr uint64_t kInboundPayloadLimit = 268435456;  // 256 MiB
// What one IP may hold at once: its largest frame a peer connection takes
// unasked (a 40 MiB block batch) and the 32 MiB container that unpacks from it.
inline constexpr uint64_t kInboundSharePerIp = 75497472;  // 72 MiB

// The bytes reserved by all readers now.
[[nodiscard]] uint64_t inboundPayloadReserved() noexcept;
// The bytes reserved under `ip` now.
[[nodiscard]] uint64_t inboundPayloadReservedBy(const std::string& ip);

// What a reservation of some bytes would meet.
enum class BudgetAnswer {
    Fits,
    BudgetExhausted,  // all peers together would pass the limit
    ShareExhausted,   // the IP would pass its share
};

// The payload bytes one frame, or one buffer unpacked from it, holds in the
// budget. Owned by the reader's caller or the handler; gives its bytes back
// when released or destroyed, so that a reservation cannot outlive the
// message on any path out of its owner.
class InboundPayloadReservation {
public:
    // Bytes not charged to any IP: the answer of a one-shot request, which
    // this node asked one peer for.
    InboundPayloadReservation() = default;
    // Bytes charged to `ip` as well; an empty IP charges none.
    explicit InboundPayloadReservation(std::string ip) : ip_(std::move(ip)) {}
    ~InboundPayloadReservation() { release(); }
    InboundPayloadReservation(const InboundPayloadReservation&) = delete;
    InboundPayloadReservation& operator=(const InboundPayloadReservation&) = delete;

    // Adds `bytes` to this reservation when they fit under the limit and the
    // IP's share; false, with nothing added, when they do not.
    [[nodiscard]] bool tryAdd(uint64_t bytes) { return reserve(bytes) == BudgetAnswer::Fits; }

    // tryAdd that tells which limit refused.
    [[nodiscard]] BudgetAnswer reserve(uint64_t bytes);

    // What adding `bytes` now would meet; reserves nothing.
    [[nodiscard]] BudgetAnswer wouldFit(uint64_t bytes) const;

    // Gives every reserved byte back.
    void release() noexcept;

    [[nodiscard]] uint64_t bytes() const noexcept { return bytes_; }
    [[nodiscard]] const std::string& ip() const noexcept { return ip_; }

private:
    std::string ip_;
    uint64_t bytes_ = 0;
};

}  // namespace orvane::net
