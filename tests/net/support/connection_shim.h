// A test-only stand-in for the node's listeners and dialler: it accepts on
// one address and port, and dials a peer and sends the HELLO, admitting
// each socket into the node's tables the way an accepted or dialled
// connection is admitted and serving it with OrvaneNode::handleClient on a
// thread of its own. The shim owns those threads; stop() (or the
// destructor) shuts every registered socket down and joins them, so it must
// go before the node it serves.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/OrvaneNode.h"

namespace orvane::test {

class ConnectionShim {
public:
    // Peer sockets get this receive time-out: the 10 s of a real peer socket unless a test needs passes sooner.
    explicit ConnectionShim(OrvaneNode& net, std::chrono::milliseconds receiveTimeout = std::chrono::seconds(10));
    ~ConnectionShim();
    ConnectionShim(const ConnectionShim&) = delete;
    ConnectionShim& operator=(const ConnectionShim&) = delete;

    // Accepts connections on `address` (numeric IPv4) at `port`, 0 for any
    // free port; false when the socket cannot be bound.
    [[nodiscard]] bool listen(const std::string& address, int port);
    [[nodiscard]] int listeningPort() const noexcept { return listeningPort_; }

    // Dials `ip` at `port` from `sourceAddress` (empty: the system's choice),
    // sends the node's HELLO and serves the connection as outbound; false when
    // the connect, the HELLO or the admission fails.
    [[nodiscard]] bool dial(const std::string& ip, int port, const std::string& sourceAddress = "");

    // Stops accepting, shuts down every registered connection and waits for every connection thread.
    void stop();

private:
    void acceptLoop();
    bool serve(int socket, const std::string& key, bool inbound);
    void applyPeerSocketOptions(int socket) const;

    // One served socket and the thread that serves it.
    struct Served {
        Served(std::string servedKey, int servedSocket) : key(std::move(servedKey)), socket(servedSocket) {}
        std::string key;
        int socket;
        std::atomic<bool> finished{false};  // set by the thread as its last step
        std::thread thread;
    };
    // Joins and forgets the connections whose threads have ended, so that
    // a long run of short connections (one-shot requests) holds no dead
    // threads. Caller holds threadsMutex_.
    void reapFinished();

    OrvaneNode& net_;
    std::chrono::milliseconds receiveTimeout_;
    int listenFd_ = -1;
    int listeningPort_ = 0;
    std::atomic<bool> running_{true};
    std::thread acceptThread_;
    std::mutex threadsMutex_;
    std::list<Served> served_;  // threadsMutex_; a list, since each thread refers to its entry
};

}  // namespace orvane::test
