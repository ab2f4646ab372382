// Peer exchange between real nodes, each a process in a network of its own,
// on a line A - B - C: the list B sends to a newly connected A names both of
// B's peers, C and A itself, and A keeps only C in its address book.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/namespace_net.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::HostProcess;
using orvane::test::NamespaceNet;

std::vector<std::string> wordsAfter(const std::vector<std::string>& lines, const std::string& tag) {
    std::vector<std::string> words;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string first;
        in >> first;
        if (first != tag) continue;
        for (std::string word; in >> word;) words.push_back(word);
    }
    return words;
}

std::vector<std::string> verifiedIpsOf(HostProcess& host) {
    return wordsAfter(host.ask("peers", true), "verified-ips");
}

std::vector<std::string> addressBookOf(HostProcess& host) {
    return wordsAfter(host.ask("addressbook", true), "address");
}

// Asks `read` again until it gives `expected`, for a few seconds; the last answer.
template <typename Read>
std::vector<std::string> waitFor(Read&& read, const std::vector<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> seen = read();
    while (seen != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        seen = read();
    }
    return seen;
}

// The host's log once it holds `line`, or as it stands after a few seconds: a
// node writes its exchange lines after the change they report, so the change
// can be seen before its line.
std::string logHolding(const HostProcess& host, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string log = host.errors();
    while (log.find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        log = host.errors();
    }
    return log;
}

TEST(PeerExchangeTest, ANodeStoresThePeerItWasToldOfButNeverItsOwnAddress) {
    std::string whyNot;
    const std::unique_ptr<NamespaceNet> network = NamespaceNet::create(3, whyNot);
    if (!network) GTEST_SKIP() << whyNot;
    if (network->sharesOneNamespace()) {
        GTEST_SKIP() << "network namespaces not permitted here: the hosts share one namespace, so every host "
                        "owns the others' addresses too";
    }
    const std::string a = NamespaceNet::address(0);
    const std::string b = NamespaceNet::address(1);
    const std::string c = NamespaceNet::address(2);
    auto hostA = network->start(0, {});
    auto hostB = network->start(1, {});
    auto hostC = network->start(2, {});
    ASSERT_TRUE(hostA && hostB && hostC);

    ASSERT_EQ(hostC->ask("dial " + b), std::vector<std::string>{"dialled " + b});
    ASSERT_EQ(waitFor([&] { return verifiedIpsOf(*hostB); }, {c}), std::vector<std::string>{c}) << hostB->errors();

    // B answers A's HELLO with its list of peers, which by then holds A as well as C.
    ASSERT_EQ(hostA->ask("dial " + b), std::vector<std::string>{"dialled " + b});
    EXPECT_EQ(waitFor([&] { return addressBookOf(*hostA); }, {c}), std::vector<std::string>{c}) << hostA->errors();
    const std::string accepted = "[PEER EXCHANGE] Accepted 1 validated address(es) from " + b + ":9999.";
    const std::string logA = logHolding(*hostA, accepted);
    EXPECT_NE(logA.find(accepted), std::string::npos) << logA;
    const std::string sent = "[PEER EXCHANGE] Sent 2 peers to socket";
    const std::string logB = logHolding(*hostB, sent);
    EXPECT_NE(logB.find(sent), std::string::npos) << logB;

    // C heard only of itself from B.
    EXPECT_EQ(addressBookOf(*hostC), std::vector<std::string>{}) << hostC->errors();
    EXPECT_TRUE(hostA->quit());
    EXPECT_TRUE(hostB->quit());
    EXPECT_TRUE(hostC->quit());
}

}  // namespace
