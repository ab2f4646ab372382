#include "net/InboundBudget.h"

#include <atomic>

namespace orvane::net {

namespace {

std::atomic<uint64_t> inboundPayloadBytes{0};

}  // namespace

uint64_t inboundPayloadReserved() noexcept { return inboundPayloadBytes.load(); }

bool inboundPayloadWouldFit(uint64_t bytes) noexcept {
    return bytes <= kInboundPayloadLimit && kInboundPayloadLimit - bytes >= inboundPayloadBytes.load();
}

bool InboundPayloadReservation::tryAdd(uint64_t bytes) noexcept {
    if (bytes == 0) return true;
    if (bytes > kInboundPayloadLimit) return false;
    uint64_t current = inboundPayloadBytes.load();
    while (kInboundPayloadLimit - bytes >= current) {
        if (inboundPayloadBytes.compare_exchange_weak(current, current + bytes)) {
            bytes_ += bytes;
            return true;
        }
    }
    return false;
}

void InboundPayloadReservation::release() noexcept {
    if (bytes_ == 0) return;
    inboundPayloadBytes.fetch_sub(bytes_);
    bytes_ = 0;
}

}  // namespace orvane::net
