// A listening TCP socket on 127.0.0.1 at a port the kernel chooses, for the
// benchmarks that play a peer or serve a node on loopback. Closed when it goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "common/FileDescriptor.h"

namespace orvane::bench {

class LoopbackListener {
public:
    explicit LoopbackListener(int backlog) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (socket_.get() < 0 || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(socket_.get(), backlog) != 0 ||
            ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw std::runtime_error("no listener on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }

    [[nodiscard]] int fd() const noexcept { return socket_.get(); }
    [[nodiscard]] int port() const noexcept { return port_; }

private:
    FileDescriptor socket_;
    int port_ = 0;
};

}  // namespace orvane::bench
