/*
 * Checks the seed list, the resolving of numeric hosts, the online probe and the skipping of seeds
 * that are this host, using nothing beyond the loopback interface. The probe is aimed at listeners
 * the tests open themselves, on ports the kernel picks, so no fixed port has to be free. One test
 * raises the process's descriptor limit and puts it back at its end.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/AddressClass.h"
#include "net/peers/SeedManager.h"
#include "support/StderrCapture.h"
#include "support/loopback.h"

namespace {

using orvane::test::OwnedSocket;

// A TCP listener on 127.0.0.1 with a port of the kernel's choice.
struct LoopbackListener {
    // Owns the descriptor: the port listens for as long as this struct lives or until the socket
    // is reset.
    OwnedSocket socket;
    int port = 0;
};

// The address is bound with port 0, which makes the kernel choose one, and getsockname then reads
// the choice back. Nobody calls accept: the kernel completes connections into the backlog, which
// is enough for a probe that connects.
LoopbackListener listenOnLoopback() {
    LoopbackListener listener{OwnedSocket(::socket(AF_INET, SOCK_STREAM, 0)), 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener.socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener.socket.fd(), 8), 0);
    EXPECT_EQ(::getsockname(listener.socket.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    listener.port = ntohs(address.sin_port);
    return listener;
}

TEST(SeedManager, TheBuildGivesFiveNumericSeeds) {
    const std::vector<std::string> seeds = SeedManager::getDnsSeeds();
    ASSERT_EQ(seeds.size(), 5u);
    for (const std::string& seed : seeds) EXPECT_TRUE(canonicalAddress(seed).has_value()) << seed;
}

TEST(SeedManager, NumericHostsResolveToThemselves) {
    EXPECT_EQ(SeedManager::resolveDnsToIps("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(SeedManager::resolveDnsToIps("::1"), std::vector<std::string>{"::1"});
}

TEST(SeedManager, ProbeTellsAListeningPortFromAClosedOneAndRefusesPortsOutOfRange) {
    const LoopbackListener listener = listenOnLoopback();
    EXPECT_TRUE(SeedManager::isNodeOnline("127.0.0.1", listener.port));

    // Binding first and closing afterwards yields a port number that was free a moment ago, so a
    // connection to it is refused.
    LoopbackListener closed = listenOnLoopback();
    const int closedPort = closed.port;
    closed.socket.reset();
    EXPECT_FALSE(SeedManager::isNodeOnline("127.0.0.1", closedPort));

    // Cut to 16 bits, -1 would become 65535 and 65536 would become 0, so the range has to be
    // checked before the conversion.
    for (const int port : {0, -1, 65536}) EXPECT_FALSE(SeedManager::isNodeOnline("127.0.0.1", port)) << port;
}

// Descriptors above 1023 do not fit in an fd_set; a probe that waits with
// select would write past it (or abort under fortified builds).
TEST(SeedManager, ProbeWorksWithMoreThanElevenHundredDescriptorsOpen) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit original = limit;
    constexpr rlim_t kWanted = 1300;
    if (limit.rlim_cur < kWanted) {
        // A process may raise its soft limit only up to the hard one, so a lower hard limit leaves
        // nothing to test.
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kWanted) {
            GTEST_SKIP() << "the descriptor limit is below " << kWanted;
        }
        limit.rlim_cur = kWanted;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    std::vector<OwnedSocket> filler;
    const int null = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(null, 0);
    // Each dup takes the lowest free number, so 1100 held descriptors push the listener, and the
    // socket the probe opens, past 1023.
    filler.emplace_back(null);
    while (filler.size() < 1100) filler.emplace_back(::dup(null));
    ASSERT_GE(filler.back().fd(), 1100);

    const LoopbackListener listener = listenOnLoopback();
    ASSERT_GT(listener.socket.fd(), 1100);
    EXPECT_TRUE(SeedManager::isNodeOnline("127.0.0.1", listener.port));
    // The descriptors are closed before the old limit returns; the other order would leave the
    // process holding more than its limit allows.
    filler.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

TEST(SeedManager, SeedsThatAreThisHostAreSkippedWithoutAProbe) {
    // Every seed is checked before the first call that could probe, so a single real one skips the
    // whole test.
    for (const std::string& seed : SeedManager::getDnsSeeds()) {
        // Only a build with the loopback defaults can be probed from a test:
        // real seeds would send traffic off the host.
        if (!isLoopbackAddress(seed)) GTEST_SKIP() << "the build names real seeds";
    }
    const orvane::test::StderrCapture capture;
    const std::vector<std::string> reachable = SeedManager::pingAndValidateSeeds();
    const std::string log = capture.text();
    EXPECT_TRUE(reachable.empty());
    std::string expected;
    for (const std::string& seed : SeedManager::getDnsSeeds()) {
        expected += "[DEBUG SeedManager] Skipping seed " + seed + " (loopback).\n";
    }
    // Equality, not a search: one line for each seed in list order, and no line of any other kind.
    EXPECT_EQ(log, expected);
}

}  // namespace
