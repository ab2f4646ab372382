/*
 * Runs a test's script against each connection that reaches a loopback listener. The constructor
 * reads back the bound port and starts the thread; its loop polls, accepts, counts and plays the
 * script, so a second client waits in the backlog while a script runs. The destructor raises a
 * flag and joins. acceptHandshake is an opening that a script can call first.
 */
#include "scripted_acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "net/wire/HandshakeText.h"
#include "net/wire/MessageType.h"

namespace orvane::test {

namespace {

constexpr std::chrono::milliseconds kHandshakeWithin{3000};

// A listener on 127.0.0.1 at a port the kernel chooses.
OwnedSocket loopbackListener() {
    OwnedSocket listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener.fd(), 8), 0);
    return listener;
}

}  // namespace

ScriptedAcceptor::ScriptedAcceptor(Script script) : ScriptedAcceptor(loopbackListener(), std::move(script)) {}

ScriptedAcceptor::ScriptedAcceptor(OwnedSocket listener, Script script)
    : script_(std::move(script)), listener_(std::move(listener)) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    EXPECT_EQ(::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    // Started last: serve() uses the script, the listener and the flag, and port_ is set by now.
    thread_ = std::thread([this] { serve(); });
}

ScriptedAcceptor::~ScriptedAcceptor() {
    stop_ = true;
    thread_.join();
}

void ScriptedAcceptor::serve() {
    while (!stop_) {
        pollfd entry{listener_.fd(), POLLIN, 0};
        // Waiting at most 20 ms brings the loop back to stop_; a blocking accept would keep the
        // destructor's join from returning when no client comes.
        if (::poll(&entry, 1, 20) <= 0) continue;
        OwnedSocket connection(::accept(listener_.fd(), nullptr, nullptr));
        if (connection.fd() < 0) continue;
        ++accepted_;
        script_(RawPeer(connection.fd()));
    }
}

void acceptHandshake(const RawPeer& peer) {
    const auto hello = peer.readFrame(kHandshakeWithin);
    // A failed ASSERT returns from this function only, so the calling script goes on after it.
    ASSERT_TRUE(hello.has_value());
    ASSERT_EQ(hello->type, toByte(MessageType::HELLO));
    peer.sendFrame(toByte(MessageType::HELLO_ACK),
                   orvane::net::buildHandshakeText("", 7, Block::calculateConsensusHash()));
    peer.sendFrame(toByte(MessageType::PEER_LIST), "10.0.0.1|10.0.0.2");
    peer.sendFrame(toByte(MessageType::PING), "");
}

}  // namespace orvane::test
