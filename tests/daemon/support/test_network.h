// A network of hosts for end-to-end runs: each host is a network namespace
// that this test process creates (named after its process id), with its
// loopback up and veth links to the hosts it is wired to. Addresses come
// from 198.18.0.0/15, the range set aside for test benches, one /24 a link;
// with no default route, no packet leaves the namespaces of the test. Each
// host runs one daemon under a HOME of its own, on port 9999. Needs root;
// one thread at a time; the destructor deletes the namespaces.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "consensus/Block.h"
#include "daemon_process.h"

namespace orvane::daemontest {

// The blocks of a test data file of real mined blocks, one raw block in hex
// a line, for seeding a daemon of the network.
[[nodiscard]] std::vector<Block> minedBlocks(const std::string& file);

// Why namespaces cannot be created here (`ip netns add` refused, or no
// `ip`), or nothing when they can.
[[nodiscard]] std::optional<std::string> namedNamespaceRefusal();

#define SKIP_WITHOUT_NAMED_NAMESPACES()                                                         \
    do {                                                                                        \
        if (const auto refusal = ::orvane::daemontest::namedNamespaceRefusal()) {               \
            GTEST_SKIP() << "network namespaces not permitted here: " << *refusal;             \
        }                                                                                       \
    } while (false)

class TestNetwork {
public:
    // `hosts` namespaces, not yet linked; throws std::runtime_error when one
    // cannot be made.
    explicit TestNetwork(int hosts);
    ~TestNetwork();
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    // Wires hosts a and b with a veth pair; each end gets the next address of
    // the link's own /24. Throws std::runtime_error on failure.
    void link(int a, int b);

    // The address host `host` has on its link to `peer`.
    [[nodiscard]] std::string addressOn(int host, int peer) const;
    // The words that run a program inside the host's namespace.
    [[nodiscard]] std::vector<std::string> inside(int host) const;

    // The host's HOME (created with the network) and its data directory.
    [[nodiscard]] const std::filesystem::path& home(int host) const { return homes_.at(host); }
    [[nodiscard]] std::filesystem::path dataDirectory(int host) const { return home(host) / ".orvane"; }
    // Writes the host's address book: one address a line.
    void writePeers(int host, const std::vector<std::string>& addresses) const;

    // "OrvaneNode start" inside the host; the status of the starting process.
    [[nodiscard]] int start(int host) const;
    // "OrvaneNode stop", then waits until the host's daemon has ended; a
    // test failure when it had to be killed, ended with a status other than
    // 0 or left a sanitizer report in its log (stopAnyDaemon). The
    // destructor does the same for every host.
    void stop(int host) const;
    // The seeder inside the host (it opens no socket; the namespace only keeps it honest).
    [[nodiscard]] int seed(int host, const std::optional<std::filesystem::path>& blocks) const;

    // The light-wallet probe inside the host, under `probeHome`: dials
    // `peers` on port 9999 and refreshes at `height`. Its standard output is
    // "Light wallet at block #<height> <hash> <UTXO root>" on success.
    [[nodiscard]] CommandResult probeLightWallet(int host, const std::filesystem::path& probeHome, int height,
                                                 const std::vector<std::string>& peers) const;

    // True once the host's debug log "debug.wpk" records `hash` as its new tip.
    [[nodiscard]] bool tipReached(int host, const std::string& hash) const;
    // The tip hash in the host's store, read by opening it in this process
    // (the host's daemon must be stopped).
    [[nodiscard]] std::string storedTip(int host) const;

    [[nodiscard]] std::string daemonLog(int host) const;

private:
    struct Link {
        int a;
        int b;
        int subnet;
    };

    std::vector<std::string> names_;
    std::vector<std::filesystem::path> homes_;
    std::vector<Link> links_;
};

}  // namespace orvane::daemontest
