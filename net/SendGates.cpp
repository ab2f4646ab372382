/*
 * Lets one writer at a time hold a socket number, through a busy flag under one mutex instead of a
 * mutex held for the whole write. Waiters sleep on the gate's condition variable, and the
 * destructor of an entered Pass clears the flag through leave. Gates are shared pointers, so a
 * writer still waiting keeps its gate alive after close has erased it from the table.
 */
#include "net/SendGates.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

SendGates::Pass::Pass(SendGates& owner, std::shared_ptr<Gate> gate, Entry entry) noexcept
    : owner_(&owner), gate_(std::move(gate)), entry_(entry) {}

// The moved-from pass is left at Busy, so its destructor does not free the gate a second time.
SendGates::Pass::Pass(Pass&& other) noexcept
    : owner_(other.owner_), gate_(std::move(other.gate_)), entry_(std::exchange(other.entry_, Entry::Busy)) {}

SendGates::Pass::~Pass() {
    if (entry_ == Entry::Entered && gate_) owner_->leave(*gate_);
}

std::shared_ptr<SendGates::Gate> SendGates::gateFor(int socket) {
    std::shared_ptr<Gate>& gate = gates_[socket];
    if (!gate) gate = std::make_shared<Gate>();
    return gate;
}

SendGates::Pass SendGates::enter(int socket) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Gate> gate = gateFor(socket);
    ++gate->waiting;
    gate->freed.wait(lock, [&gate] { return !gate->busy || gate->closed; });
    --gate->waiting;
    if (gate->closed) return Pass(*this, std::move(gate), Entry::Closed);
    gate->busy = true;
    return Pass(*this, std::move(gate), Entry::Entered);
}

SendGates::Pass SendGates::enterWithin(int socket, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Gate> gate = gateFor(socket);
    ++gate->waiting;
    const bool free = gate->freed.wait_for(lock, bound, [&gate] { return !gate->busy || gate->closed; });
    --gate->waiting;
    // Tested before `free`, which is also true for a closed gate; the other order would let a
    // writer enter it.
    if (gate->closed) return Pass(*this, std::move(gate), Entry::Closed);
    if (!free) return Pass(*this, std::move(gate), Entry::Busy);
    gate->busy = true;
    return Pass(*this, std::move(gate), Entry::Entered);
}

void SendGates::leave(Gate& gate) noexcept {
    std::lock_guard lock(mutex_);
    gate.busy = false;
    gate.freed.notify_all();
}

void SendGates::close(int socket) {
    // Outside the gate: a frame that another thread is writing to this
    // socket fails at once instead of running to its deadline.
    ::shutdown(socket, SHUT_RDWR);
    std::unique_lock lock(mutex_);
    std::shared_ptr<Gate> gate = gateFor(socket);
    gate->freed.wait(lock, [&gate] { return !gate->busy; });
    gate->closed = true;
    ::close(socket);
    // The number may be handed out again from here; a new socket gets a new gate.
    gates_.erase(socket);
    gate->freed.notify_all();
}

// Makes no gate for an unknown number. After close it counts 0, even while woken writers are still
// leaving their wait.
size_t SendGates::waiting(int socket) const {
    std::lock_guard lock(mutex_);
    const auto found = gates_.find(socket);
    return found == gates_.end() ? 0 : found->second->waiting;
}
