// The bound on the log lines peers can cause. Every line a peer can trigger
// at will (a dropped frame, a refused or ended connection, an invalid
// message, an answer to a cheap request) passes here with the peer's IP and
// its kind. Each kind has a window per host and one per network group
// (common/NetworkGroup.h): the first lines of a period go out as they are,
// the rest are counted and summed up in one line when the period is over.
// The table of windows is bounded; sources beyond it share one window per
// kind. Owned by OrvaneNode; one internal leaf mutex guards the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/NetClock.h"
#include "net/logging/LineWindow.h"

namespace orvane::net {

// What a line a peer caused reports; each kind has its own windows, so that a
// flood of one kind does not hide the lines of another.
enum class PeerLine : uint8_t {
    RateDrop,    // a frame dropped by the rate limit
    Refusal,     // a connection refused (limits, ban)
    Connection,  // a connection accepted, served, ended
    Invalid,     // a message refused: unknown, out of order, unreadable
    Answer,      // a cheap request answered (ping, tip request) and the frames sent on its connection
    TipReport,   // a tip report of the peer judged
};

struct PeerLogRules {
    LineAllowance host;     // per host (IPv4 address, IPv6 /64) and kind
    LineAllowance group;    // per network group (IPv4 /16, IPv6 /32) and kind; also the overflow window
    size_t maxWindows = 0;  // windows kept before newcomers share the overflow window
};

// A minute per window: 60 lines of a kind from one host (an honest peer on
// three connections writes about 40 of its busiest kind), 240 from one
// network group (room for a few honest hosts behind one provider), 4096
// windows in all.
inline constexpr PeerLogRules kPeerLogRules{
    LineAllowance{60, std::chrono::seconds(60)},
    LineAllowance{240, std::chrono::seconds(60)},
    4096,
};

class PeerLogLimiter {
public:
    explicit PeerLogLimiter(PeerLogRules rules = kPeerLogRules) : rules_(rules) {}
    PeerLogLimiter(const PeerLogLimiter&) = delete;
    PeerLogLimiter& operator=(const PeerLogLimiter&) = delete;

    // The lines to write for `line`, of `kind`, caused by the peer at `ip` at
    // `now`, in order: the summaries of periods that are over, then `line`
    // itself unless its host or its group has had its share of the period.
    [[nodiscard]] std::vector<std::string> admit(PeerLine kind, std::string_view ip, std::string line, NetTime now);

    // The summaries of every period over at `now`; those windows are forgotten.
    [[nodiscard]] std::vector<std::string> sweep(NetTime now);

    // Windows held now.
    [[nodiscard]] size_t windowCount() const;

private:
    struct Source {
        PeerLine kind;
        bool group;     // a network group's window (or the overflow window), else a host's
        std::string who;
        auto operator<=>(const Source&) const = default;
    };

    [[nodiscard]] const LineAllowance& allowanceOf(const Source& source) const noexcept;
    // The window of `source`, or the overflow window of its kind when the table is full. Requires: mutex_.
    [[nodiscard]] LineWindow& windowOf(const Source& source, NetTime now, std::vector<std::string>& out);
    void sweepLocked(NetTime now, std::vector<std::string>& out);  // Requires: mutex_.
    [[nodiscard]] std::string summary(const Source& source, uint64_t withheld) const;

    const PeerLogRules rules_;
    mutable std::mutex mutex_;
    std::map<Source, LineWindow> windows_;  // mutex_
    std::optional<NetTime> lastSweep_;      // mutex_
};

// The kind's name in a summary line.
[[nodiscard]] std::string_view peerLineName(PeerLine kind) noexcept;

}  // namespace orvane::net
