// The send gates of the network node: one per socket number, through which
// every frame to that socket is written. Frames on one socket never
// interleave, a writer never waits behind a frame to another socket, and a
// socket is closed through its gate, so that no frame goes out on a number
// that was closed and handed to a new connection. Owned by OrvaneNode; one
// internal mutex, a leaf taken only for short moments, guards the table and
// every gate's state. A pass for a socket is held before `connectionsMutex`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

class SendGates {
    struct Gate;

public:
    enum class Entry {
        Entered,  // the pass holds the gate
        Busy,     // another frame still held the gate when the wait ended
        Closed,   // the socket was closed while the writer waited
    };

    // The right to write one frame (or a few) to one socket; gives the gate
    // back when it goes.
    class Pass {
    public:
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();

        [[nodiscard]] Entry entry() const noexcept { return entry_; }
        [[nodiscard]] explicit operator bool() const noexcept { return entry_ == Entry::Entered; }

    private:
        friend class SendGates;
        Pass(SendGates& owner, std::shared_ptr<Gate> gate, Entry entry) noexcept;

        SendGates* owner_;
        std::shared_ptr<Gate> gate_;
        Entry entry_;
    };

    SendGates() = default;
    SendGates(const SendGates&) = delete;
    SendGates& operator=(const SendGates&) = delete;

    // Waits for the gate of `socket` for as long as the frame ahead takes
    // (every frame write has a deadline). Closed when the socket was closed meanwhile.
    [[nodiscard]] Pass enter(int socket);
    // The same, waiting at most `bound`: Busy when another frame still holds the gate.
    [[nodiscard]] Pass enterWithin(int socket, std::chrono::milliseconds bound);
    // Shuts `socket` down, which ends a frame under way, then closes it under its gate.
    void close(int socket);
    // How many writers wait for the gate of `socket` now.
    [[nodiscard]] size_t waiting(int socket) const;

private:
    struct Gate {
        bool busy = false;
        bool closed = false;
        size_t waiting = 0;
        std::condition_variable freed;
    };

    [[nodiscard]] std::shared_ptr<Gate> gateFor(int socket);  // Requires: mutex_ held.
    void leave(Gate& gate) noexcept;

    mutable std::mutex mutex_;
    std::unordered_map<int, std::shared_ptr<Gate>> gates_;  // mutex_
};
