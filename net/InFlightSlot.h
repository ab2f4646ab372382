// One place in a service limit shared by all connections (block-batch
// exports, snapshot exports, history queries, transaction validations): the
// counter is raised by one atomic add when a place is free and lowered again
// when the slot goes, on every path out of the handler, exceptions included.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

class InFlightSlot {
public:
    // A place in `counter` when fewer than `limit` are taken; an empty slot
    // (nothing raised) otherwise.
    [[nodiscard]] static InFlightSlot tryTake(std::atomic<uint64_t>& counter, uint64_t limit) noexcept {
        if (counter.fetch_add(1) >= limit) {
            counter.fetch_sub(1);
            return InFlightSlot(nullptr);
        }
        return InFlightSlot(&counter);
    }

    InFlightSlot(InFlightSlot&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
    InFlightSlot& operator=(InFlightSlot&& other) noexcept {
        if (this != &other) {
            release();
            counter_ = std::exchange(other.counter_, nullptr);
        }
        return *this;
    }
    InFlightSlot(const InFlightSlot&) = delete;
    InFlightSlot& operator=(const InFlightSlot&) = delete;
    ~InFlightSlot() { release(); }

    // Whether a place was taken.
    [[nodiscard]] explicit operator bool() const noexcept { return counter_ != nullptr; }

    // Gives the place back now.
    void release() noexcept {
        if (counter_ != nullptr) counter_->fetch_sub(1);
        counter_ = nullptr;
    }

private:
    explicit InFlightSlot(std::atomic<uint64_t>* counter) noexcept : counter_(counter) {}

    std::atomic<uint64_t>* counter_;
};
