/*
 * Counts reserved bytes in one total and in two maps, by host key and by group key, and grants a
 * reservation only when all the limits that apply have room. tryReserve checks and counts under
 * one lock, so two callers cannot both take the last room. The move-only Reservation carries the
 * keys and the amount, and its release hands them to giveBack, which undoes exactly what was
 * counted.
 */
#include "net/AnswerBudget.h"

#include <algorithm>
#include <utility>

#include "common/NetworkGroup.h"

namespace orvane::net {

namespace {

uint64_t heldUnder(const std::unordered_map<std::string, uint64_t>& held, const std::string& key) {
    const auto entry = held.find(key);
    return entry == held.end() ? 0 : entry->second;
}

// Subtracts instead of adding, so that a huge request cannot wrap round; the first test keeps the
// subtraction from going below zero. With a share of 100 and 70 held, 30 fits and 31 does not.
bool fitsShare(uint64_t share, uint64_t held, uint64_t bytes) noexcept { return bytes <= share && held <= share - bytes; }

// Erasing at zero keeps the maps as small as the set of hosts and groups that hold room now.
void giveBackUnder(std::unordered_map<std::string, uint64_t>& held, const std::string& key, uint64_t bytes) noexcept {
    const auto entry = held.find(key);
    if (entry == held.end()) return;
    entry->second -= std::min(entry->second, bytes);
    if (entry->second == 0) held.erase(entry);
}

}  // namespace

// The source loses its owner, so its destructor gives nothing back and the room is counted once.
AnswerBudget::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      host_(std::move(other.host_)),
      group_(std::move(other.group_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

AnswerBudget::Reservation& AnswerBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // The room held so far must go back first, or its keys and amount would be overwritten and
        // it would stay counted.
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        host_ = std::move(other.host_);
        group_ = std::move(other.group_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void AnswerBudget::Reservation::release() noexcept {
    if (owner_ != nullptr) owner_->giveBack(host_, group_, bytes_);
    owner_ = nullptr;
    bytes_ = 0;
}

AnswerBudget::Reservation AnswerBudget::tryReserve(const std::string& ip, uint64_t bytes) {
    // Made before anything is counted: they may throw.
    std::string host = ip.empty() ? std::string() : orvane::hostKey(ip);
    std::string group = ip.empty() ? std::string() : orvane::networkGroup(ip);
    const std::lock_guard lock(mutex_);
    // total_ never passes limit_, so the subtraction cannot wrap.
    if (bytes > limit_ - total_) return {};
    if (!ip.empty()) {
        const uint64_t heldByHost = heldUnder(byHost_, host);
        const uint64_t heldByGroup = heldUnder(byGroup_, group);
        if (!fitsShare(sharePerHost_, heldByHost, bytes) || !fitsShare(sharePerGroup_, heldByGroup, bytes)) return {};
        // A reservation of zero bytes is granted but leaves no entry in the maps.
        if (bytes > 0) {
            byHost_[host] = heldByHost + bytes;  // may throw: before anything is counted
            try {
                byGroup_[group] = heldByGroup + bytes;
            } catch (...) {
                // The group entry failed, so the host's count is taken back before the exception
                // leaves.
                giveBackUnder(byHost_, host, bytes);
                throw;
            }
        }
    }
    total_ += bytes;
    return Reservation(*this, std::move(host), std::move(group), bytes);
}

uint64_t AnswerBudget::reserved() const {
    const std::lock_guard lock(mutex_);
    return total_;
}

uint64_t AnswerBudget::reservedBy(const std::string& ip) const {
    const std::string host = orvane::hostKey(ip);
    const std::lock_guard lock(mutex_);
    return heldUnder(byHost_, host);
}

uint64_t AnswerBudget::reservedByGroup(const std::string& ip) const {
    const std::string group = orvane::networkGroup(ip);
    const std::lock_guard lock(mutex_);
    return heldUnder(byGroup_, group);
}

void AnswerBudget::giveBack(const std::string& host, const std::string& group, uint64_t bytes) noexcept {
    const std::lock_guard lock(mutex_);
    total_ -= bytes;
    if (bytes == 0) return;
    if (!host.empty()) giveBackUnder(byHost_, host, bytes);
    if (!group.empty()) giveBackUnder(byGroup_, group, bytes);
}

}  // namespace orvane::net
