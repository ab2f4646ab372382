// A connected socket pair standing in for a peer that reads everything: the
// node under measurement writes its answers to near(), and once draining has
// started a thread reads far() and drops what arrives, so the answers never
// fill the socket buffer and block the writer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::bench {

class DrainedSocketPair {
public:
    DrainedSocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets_) != 0) throw std::runtime_error("no socket pair");
    }
    ~DrainedSocketPair() {
        // Ends the drain's read with end of file.
        ::shutdown(sockets_[0], SHUT_RDWR);
        if (drain_.joinable()) drain_.join();
        ::close(sockets_[0]);
        ::close(sockets_[1]);
    }
    DrainedSocketPair(const DrainedSocketPair&) = delete;
    DrainedSocketPair& operator=(const DrainedSocketPair&) = delete;

    [[nodiscard]] int near() const { return sockets_[0]; }
    // The reading end; read it directly only before draining starts.
    [[nodiscard]] int far() const { return sockets_[1]; }

    void startDraining() {
        drain_ = std::thread([fd = sockets_[1]] {
            std::string buffer(1 << 20, '\0');
            while (::read(fd, buffer.data(), buffer.size()) > 0) {
            }
        });
    }

private:
    int sockets_[2] = {-1, -1};
    std::thread drain_;
};

}  // namespace orvane::bench
