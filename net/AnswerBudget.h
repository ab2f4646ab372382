// The bytes of answers a node has built for its peers and not yet written.
// A slow reader keeps its answer for as long as its write lasts (up to the
// write's deadline), so an answer takes its room here once built and gives
// it back when its write ends or gives up; a request whose answer would not
// fit is refused as busy. Bytes charged to a peer are held to its host's
// share and its network group's share as well (common/NetworkGroup.h), so
// that a few addresses, or one IPv6 /64, cannot take all the room from
// everyone else. One mutex of its own guards the totals, taken alone and
// briefly.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace orvane::net {

// The block batches, single blocks and history pages waiting for their
// writes, all peers together, one host (an IPv4 address, an IPv6 /64) and one
// network group: a host's quarter of the room takes one largest batch answer
// (about 32 MiB) with room to spare, and a group holds a host's share and half
// again, so that a range full of addresses leaves most of the room to the others.
inline constexpr uint64_t kAnswerBudgetLimit = 268435456;  // 256 MiB
inline constexpr uint64_t kAnswerSharePerIp = 67108864;    // 64 MiB
inline constexpr uint64_t kAnswerSharePerGroup = 100663296;  // 96 MiB
// The snapshot answers waiting for their writes: one of the largest a peer
// accepts (128 MiB), or several smaller ones built at different tips.
inline constexpr uint64_t kSnapshotAnswerLimit = 134217728;

class AnswerBudget {
public:
    // The room one answer holds; gives it back when released or destroyed.
    class Reservation {
    public:
        Reservation() = default;  // holds nothing, grants nothing
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { release(); }

        // Whether the room was granted.
        [[nodiscard]] explicit operator bool() const noexcept { return owner_ != nullptr; }
        [[nodiscard]] uint64_t bytes() const noexcept { return bytes_; }
        // Gives the room back now.
        void release() noexcept;

    private:
        friend class AnswerBudget;
        Reservation(AnswerBudget& owner, std::string host, std::string group, uint64_t bytes) noexcept
            : owner_(&owner), host_(std::move(host)), group_(std::move(group)), bytes_(bytes) {}

        AnswerBudget* owner_ = nullptr;
        std::string host_;   // empty: charged to no share
        std::string group_;  // empty: charged to no share
        uint64_t bytes_ = 0;
    };

    // At most `limit` bytes in all, `sharePerHost` under one host and
    // `sharePerGroup` under one network group.
    AnswerBudget(uint64_t limit, uint64_t sharePerHost, uint64_t sharePerGroup) noexcept
        : limit_(limit), sharePerHost_(sharePerHost), sharePerGroup_(sharePerGroup) {}
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    // Room for `bytes` under the limit and, unless `ip` is empty, under the
    // shares of its host and its group; a reservation that grants nothing,
    // with nothing changed, when any would pass. Must not outlive the budget.
    [[nodiscard]] Reservation tryReserve(const std::string& ip, uint64_t bytes);

    // The bytes held by all reservations now.
    [[nodiscard]] uint64_t reserved() const;
    // The bytes held under the host of `ip` now.
    [[nodiscard]] uint64_t reservedBy(const std::string& ip) const;
    // The bytes held under the network group of `ip` now.
    [[nodiscard]] uint64_t reservedByGroup(const std::string& ip) const;

private:
    void giveBack(const std::string& host, const std::string& group, uint64_t bytes) noexcept;

    const uint64_t limit_;
    const uint64_t sharePerHost_;
    const uint64_t sharePerGroup_;
    mutable std::mutex mutex_;
    uint64_t total_ = 0;                                 // mutex_
    std::unordered_map<std::string, uint64_t> byHost_;   // mutex_; no zero entries
    std::unordered_map<std::string, uint64_t> byGroup_;  // mutex_; no zero entries
};

}  // namespace orvane::net
