// The process-wide budget of inbound payload bytes: every frame reader
// reserves the payload it is about to read here, and every handler the
// buffer it unpacks a payload into, and gives them back once the message is
// handled, so that all peers together never hold more than 256 MiB.
// The budget is split so that no crowd of large frames can starve what keeps
// the node in touch: small reservations (handshakes, INV, PING, GET_DATA)
// have room that large ones cannot take, and the node's own connections
// (those it dialled, the answers it asked for) have room that the large
// frames of accepted peers cannot take. A large reservation of an accepted
// peer is held to its host's share and its network group's share as well
// (common/NetworkGroup.h), so that a few addresses, or one IPv6 /64, cannot
// take the room from everyone else.
// All counters sit behind one mutex of this file's own, taken alone and
// briefly; the total is mirrored in an atomic for lock-free reading.
#pragma once

#include <cstdint>
#include <string>

namespace orvane::net {

inline constexpr uint64_t kInboundPayloadLimit = 256  * 1048576ull;
// A reservation of at most this many bytes is small: every handshake, INV,
// PING and GET_DATA frame, and each connection holds at most one frame and
// one unpacked buffer at a time.
inline constexpr uint64_t kSmallPayloadBytes = 65536;
// What large reservations may hold together: the rest (32 MiB) is kept for
// small ones, twice what 125 connections can hold in small reservations.
inline constexpr uint64_t kLargePayloadLimit = 224  * 1048576ull;
// What the large reservations of accepted connections may hold together:
// the node's own connections keep at least 96 MiB of the large room, more
// than one peer's largest frame with its unpacked container.
inline constexpr uint64_t kInboundLargePayloadLimit = 128  * 1048576ull;
// What one host (an IPv4 address, an IPv6 /64) may hold at once in large
// reservations: its largest frame a peer connection takes unasked (a 40 MiB
// block batch) and the 32 MiB container that unpacks from it.
inline constexpr uint64_t kInboundSharePerIp = 72  * 1048576ull;
// What one network group may hold at once: one host's share and a third
// more, so that two busy peers of one range can overlap but a range full of
// addresses holds no more than that.
inline constexpr uint64_t kInboundSharePerGroup = 96  * 1048576ull;

// Where the bytes of a reservation come from.
enum class PayloadSource {
    Inbound,  // a connection a peer opened: held to its host's and its group's shares
    Own,      // a connection this node dialled, or an answer it asked for: held to the host's share
};

// The bytes reserved by all readers now.
[[nodiscard]] uint64_t inboundPayloadReserved() noexcept;
// The large-reservation bytes held now under the host of `ip`, by its inbound connections.
[[nodiscard]] uint64_t inboundPayloadReservedBy(const std::string& ip);
// The large-reservation bytes held now under the network group of `ip`, by its inbound connections.
[[nodiscard]] uint64_t inboundPayloadReservedByGroup(const std::string& ip);

// What a reservation of some bytes would meet.
enum class BudgetAnswer {
    Fits,
    BudgetExhausted,      // all peers together, or all large frames, would pass their limit
    ShareExhausted,       // the host would pass its share
    GroupShareExhausted,  // the network group would pass its share
};

// The payload bytes one frame, or one buffer unpacked from it, holds in the
// budget. Owned by the reader's caller or the handler; gives its bytes back
// when released or destroyed, so that a reservation cannot outlive the
// message on any path out of its owner.
class InboundPayloadReservation {
public:
    // The node's own bytes of no peer in particular: the answer of a one-shot
    // request, which this node asked one peer for.
    InboundPayloadReservation() = default;
    // Bytes from the peer at `ip`; an empty IP charges no share.
    explicit InboundPayloadReservation(std::string ip, PayloadSource source = PayloadSource::Inbound);
    ~InboundPayloadReservation() { release(); }
    InboundPayloadReservation(const InboundPayloadReservation&) = delete;
    InboundPayloadReservation& operator=(const InboundPayloadReservation&) = delete;

    // Adds `bytes` to this reservation when they fit under every limit it
    // meets; false, with nothing added, when they do not.
    [[nodiscard]] bool tryAdd(uint64_t bytes) { return reserve(bytes) == BudgetAnswer::Fits; }

    // tryAdd that tells which limit refused.
    [[nodiscard]] BudgetAnswer reserve(uint64_t bytes);

    // What adding `bytes` now would meet; reserves nothing.
    [[nodiscard]] BudgetAnswer wouldFit(uint64_t bytes) const;

    // Gives every reserved byte back.
    void release() noexcept;

    [[nodiscard]] uint64_t bytes() const noexcept { return bytes_; }
    [[nodiscard]] const std::string& ip() const noexcept { return ip_; }
    [[nodiscard]] const std::string& group() const noexcept { return groupKey_; }

private:
    std::string ip_;
    PayloadSource source_ = PayloadSource::Own;
    std::string hostKey_;   // the share it counts against; empty for none
    std::string groupKey_;  // empty for none (own reservations)
    uint64_t bytes_ = 0;
};

}  // namespace orvane::net
