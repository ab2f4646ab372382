/*
 * Builds small networks out of Linux namespaces by running the ip tool, and runs daemons, a seeder
 * and a wallet probe against them. A host number indexes both the namespace names and the HOMEs,
 * so the two lists grow together. Wiring steps throw when ip fails, while the probe for permission
 * reports the refusal and clean-up ignores it. Recorded links are what addresses are worked out
 * from, so hosts must be linked before an address is asked for.
 */
#include "test_network.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "daemon_process.h"
#include "support/test_data.h"
#include "testkit/TestProcess.h"

namespace orvane::daemontest {
namespace {

namespace fs = std::filesystem;

CommandResult ip(const std::vector<std::string>& arguments) {
    Launch launch;
    launch.program = "ip";
    launch.arguments = arguments;
    launch.home = testkit::testHome();
    return runCommand(launch, 20s);
}

// For set-up steps that later ones build on: a non-zero status becomes an exception carrying the
// whole command and its error output.
void mustRun(const std::vector<std::string>& arguments) {
    const CommandResult result = ip(arguments);
    if (result.status != 0) {
        std::string line = "ip";
        for (const std::string& word : arguments) line += " " + word;
        throw std::runtime_error(line + ": " + result.err);
    }
}

// The process id keeps test processes that run side by side from claiming the same namespace
// names, which are shared across the machine.
std::string namePrefix() { return "orvt" + std::to_string(getpid()) + "_"; }

// Named after the far end, so a host with several links has a distinct interface for each peer.
std::string interfaceTo(int peer) { return "to" + std::to_string(peer); }

}  // namespace

std::optional<std::string> namedNamespaceRefusal() {
    // The static initializer runs the probe once per process; later calls return the stored
    // answer.
    static const std::optional<std::string> refusal = []() -> std::optional<std::string> {
        const std::string name = namePrefix() + "probe";
        const CommandResult added = ip({"netns", "add", name});
        if (added.status != 0) {
            std::string reason = added.err.empty() ? "ip netns add failed" : added.err;
            while (!reason.empty() && reason.back() == '\n') reason.pop_back();
            return reason;
        }
        static_cast<void>(ip({"netns", "delete", name}));
        return std::nullopt;
    }();
    return refusal;
}

TestNetwork::TestNetwork(int hosts) {
    adoptDetachedDaemons();  // so that each daemon's exit status reaches stop()
    static int serial = 0;
    // Sets apart the networks of one process: host 0 of the second network in process 4242 is
    // "orvt4242_2_0".
    ++serial;
    for (int host = 0; host < hosts; ++host) {
        names_.push_back(namePrefix() + std::to_string(serial) + "_" + std::to_string(host));
        mustRun({"netns", "add", names_.back()});
        mustRun({"-n", names_.back(), "link", "set", "lo", "up"});
        homes_.push_back(freshHome("_host" + std::to_string(host)));
    }
}

TestNetwork::~TestNetwork() {
    // Daemons go first, because a namespace outlives the deletion of its name while a process
    // still runs in it.
    for (const fs::path& home : homes_) stopAnyDaemon(home);
    for (const std::string& name : names_) static_cast<void>(ip({"netns", "delete", name}));
}

void TestNetwork::link(int a, int b) {
    const int subnet = static_cast<int>(links_.size()) + 1;
    // Both ends are created directly in their namespaces: link(0, 1) puts "to1" in host 0 and
    // "to0" in host 1. An unknown host makes at() throw before anything is recorded, so the plain
    // indexing below meets valid numbers.
    mustRun({"link", "add", interfaceTo(b), "netns", names_.at(a), "type", "veth", "peer", "name", interfaceTo(a),
             "netns", names_.at(b)});
    // Must precede the loop, since addressOn() finds the subnet by searching links_.
    links_.push_back(Link{a, b, subnet});
    for (const int host : {a, b}) {
        const int peer = host == a ? b : a;
        mustRun({"-n", names_[host], "addr", "add", addressOn(host, peer) + "/24", "dev", interfaceTo(peer)});
        mustRun({"-n", names_[host], "link", "set", interfaceTo(peer), "up"});
    }
}

std::string TestNetwork::addressOn(int host, int peer) const {
    for (const Link& link : links_) {
        if (link.a == host && link.b == peer) return "198.18." + std::to_string(link.subnet) + ".1";
        if (link.b == host && link.a == peer) return "198.18." + std::to_string(link.subnet) + ".2";
    }
    throw std::invalid_argument("the hosts are not linked");
}

std::vector<std::string> TestNetwork::inside(int host) const { return {"ip", "netns", "exec", names_.at(host)}; }

void TestNetwork::writePeers(int host, const std::vector<std::string>& addresses) const {
    // The directory may not exist yet when the book is written before the first start.
    fs::create_directories(dataDirectory(host));
    std::ofstream book(dataDirectory(host) / "peers.wpk");
    for (const std::string& address : addresses) book << address << '\n';
}

int TestNetwork::start(int host) const {
    Launch launch;
    launch.arguments = {"start"};
    launch.home = home(host);
    launch.wrapper = inside(host);
    // "start" returns once the node runs its main loop, after its start-up.
    return runCommand(launch, 90s).status;
}

void TestNetwork::stop(int host) const { stopAnyDaemon(home(host)); }

int TestNetwork::seed(int host, const std::optional<fs::path>& blocks) const {
    Launch launch;
    launch.program = seederExecutable();
    launch.home = home(host);
    if (blocks) launch.arguments = {blocks->string()};
    const CommandResult result = runCommand(launch, 60s);
    // Records a non-fatal test failure with the seeder's error output, so the test goes on and the
    // caller still gets the status.
    if (result.status != 0) ADD_FAILURE() << "seeding host " << host << " failed:\n" << result.err;
    return result.status;
}

CommandResult TestNetwork::probeLightWallet(int host, const fs::path& probeHome, int height,
                                            const std::vector<std::string>& peers) const {
    Launch launch;
    launch.program = probeExecutable();
    launch.arguments = {std::to_string(height)};
    launch.arguments.insert(launch.arguments.end(), peers.begin(), peers.end());
    launch.home = probeHome;
    launch.wrapper = inside(host);
    return runCommand(launch, 120s);
}

bool TestNetwork::tipReached(int host, const std::string& hash) const {
    // Searches the whole log, so a hash that was once the tip still counts after a later block
    // replaces it.
    return readFile(dataDirectory(host) / "debug.wpk").find("UpdateTip: new best=" + hash) != std::string::npos;
}

std::string TestNetwork::storedTip(int host) const {
    // The Node exists only for this call; the hash is copied out before it is destroyed.
    const Node node((dataDirectory(host) / "orvane").string(), Node::CHAINGUARD_DISABLED);
    return node.isChainEmpty() ? "" : node.getLatestBlock().hash;
}

std::string TestNetwork::daemonLog(int host) const { return readFile(dataDirectory(host) / "orvane_debug.log"); }

std::vector<Block> minedBlocks(const std::string& file) {
    std::ifstream in(orvane::test::dataPath(file));
    std::vector<Block> blocks;
    // Blocks keep the order of the lines; a file that does not open gives an empty vector.
    for (std::string line; std::getline(in, line);) {
        const std::vector<uint8_t> bytes = orvane::test::unhex(line);
        blocks.push_back(Block::fromRawData(std::string(bytes.begin(), bytes.end())));
    }
    return blocks;
}

}  // namespace orvane::daemontest
