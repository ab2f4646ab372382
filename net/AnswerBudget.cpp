#include "net/AnswerBudget.h"

#include <utility>

namespace orvane::net {

AnswerBudget::Reservation::Reservation(Reservation&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      ip_(std::move(other.ip_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

AnswerBudget::Reservation& AnswerBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        ip_ = std::move(other.ip_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

void AnswerBudget::Reservation::release() noexcept {
    if (owner_ != nullptr) owner_->giveBack(ip_, bytes_);
    owner_ = nullptr;
    bytes_ = 0;
}

AnswerBudget::Reservation AnswerBudget::tryReserve(const std::string& ip, uint64_t bytes) {
    std::string holder = ip;  // copied before anything is counted: it may throw
    const std::lock_guard lock(mutex_);
    if (bytes > limit_ - total_) return {};
    if (!ip.empty()) {
        const auto held = byIp_.find(ip);
        const uint64_t heldByIp = held == byIp_.end() ? 0 : held->second;
        if (bytes > sharePerIp_ || heldByIp > sharePerIp_ - bytes) return {};
        if (bytes > 0) byIp_[ip] = heldByIp + bytes;  // may throw: before anything is counted
    }
    total_ += bytes;
    return Reservation(*this, std::move(holder), bytes);
}

uint64_t AnswerBudget::reserved() const {
    const std::lock_guard lock(mutex_);
    return total_;
}

uint64_t AnswerBudget::reservedBy(const std::string& ip) const {
    const std::lock_guard lock(mutex_);
    const auto held = byIp_.find(ip);
    return held == byIp_.end() ? 0 : held->second;
}

void AnswerBudget::giveBack(const std::string& ip, uint64_t bytes) noexcept {
    const std::lock_guard lock(mutex_);
    total_ -= bytes;
    if (ip.empty() || bytes == 0) return;
    const auto held = byIp_.find(ip);
    if (held == byIp_.end()) return;
    held->second -= bytes;
    if (held->second == 0) byIp_.erase(held);
}

}  // namespace orvane::net
