// Real daemons, one per network namespace with its own HOME, address book
// and port 9999, wired in a line A - B - C so that A and C can only hear of
// each other through B. The blocks are the real proof-of-work blocks under
// tests/data; the daemons run the production verifier.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/startup/Genesis.h"
#include "consensus/Block.h"
#include "support/daemon_process.h"
#include "support/test_data.h"
#include "support/test_network.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::daemontest;

constexpr int A = 0;
constexpr int B = 1;
constexpr int C = 2;
// A host of its own for the light wallet: a daemon takes at most three
// connections from one address, and the wallet's peer connection and its
// one-shot requests must not share an address with a daemon's connections.
constexpr int W = 3;

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMED_NAMESPACES();
        net_.emplace(4);
        net_->link(A, B);
        net_->link(B, C);
        // Each knows only its neighbour towards A.
        net_->writePeers(B, {net_->addressOn(A, B)});
        net_->writePeers(C, {net_->addressOn(B, C)});
    }

    void startAll(std::initializer_list<int> hosts) {
        for (const int host : hosts) ASSERT_EQ(net_->start(host), 0) << "host " << host;
    }

    [[nodiscard]] testing::AssertionResult reaches(int host, const std::string& hash) const {
        if (eventually([&] { return net_->tipReached(host, hash); }, 120s)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "host " << host << " never reached " << hash << "\n"
                                           << net_->daemonLog(host);
    }

    // A switch of branch goes through the reorganisation, which leaves no
    // UpdateTip line; its completion line in the daemon log marks it.
    [[nodiscard]] testing::AssertionResult reorganises(int host) const {
        const auto done = [&] {
            return net_->daemonLog(host).find("[REORG] [OK] Chain reorganization completed successfully") !=
                   std::string::npos;
        };
        if (eventually(done, 120s)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "host " << host << " never reorganised\n" << net_->daemonLog(host);
    }

    std::optional<TestNetwork> net_;
};

// B dials A from its address book; both complete the handshake, and A's
// discovery records the peer that dialled it in its own address book.
TEST_F(EndToEnd, TwoDaemonsShakeHandsAndRecordEachOther) {
    ASSERT_EQ(net_->seed(A, std::nullopt), 0);
    startAll({A, B});
    const std::string addressOfA = net_->addressOn(A, B);
    const std::string addressOfB = net_->addressOn(B, A);
    EXPECT_TRUE(eventually(
        [&] {
            return net_->daemonLog(B).find("[VERIFIED] Peer " + addressOfA + " completed Orvane handshake") !=
                   std::string::npos;
        },
        60s))
        << net_->daemonLog(B);
    EXPECT_TRUE(eventually(
        [&] { return readFile(net_->dataDirectory(A) / "peers.wpk").find(addressOfB + "\n") != std::string::npos; },
        60s))
        << readFile(net_->dataDirectory(A) / "peers.wpk") << net_->daemonLog(A);
    for (const int host : {A, B}) net_->stop(host);
    EXPECT_EQ(runNodeCommand(net_->home(A), "status").out, "[STOPPED] Orvane Node is STOPPED\n");
}

TEST_F(EndToEnd, DaemonsInALineTakeGenesisFromASeededOneSpreadPeersAndKeepTheChain) {
    ASSERT_EQ(net_->seed(A, std::nullopt), 0);
    const std::string genesis = Genesis::buildAlphaBlock().hash;

    startAll({A, B});
    ASSERT_TRUE(reaches(B, genesis));
    startAll({C});
    ASSERT_TRUE(reaches(C, genesis));

    // C never dialled A and cannot reach it, yet learns its address from B's peer list.
    const std::string addressOfA = net_->addressOn(A, B);
    EXPECT_TRUE(eventually(
        [&] { return readFile(net_->dataDirectory(C) / "peers.wpk").find(addressOfA + "\n") != std::string::npos; },
        60s))
        << readFile(net_->dataDirectory(C) / "peers.wpk");

    // A light wallet holding no chain proves block 0 through B and installs
    // its UTXO snapshot.
    net_->link(W, B);
    const CommandResult probe = net_->probeLightWallet(W, net_->home(W), 0, {net_->addressOn(B, W)});
    EXPECT_EQ(probe.status, 0) << probe.err << "\nserving daemon:\n" << net_->daemonLog(B);
    EXPECT_EQ(probe.out, "Light wallet at block #0\n");

    // A restarted daemon comes back with its chain.
    net_->stop(B);
    ASSERT_EQ(net_->start(B), 0);
    EXPECT_TRUE(eventually([&] { return runNodeCommand(net_->home(B), "status").out.find("RUNNING") != std::string::npos; },
                           30s));
    for (const int host : {A, B, C}) net_->stop(host);
    for (const int host : {A, B, C}) EXPECT_EQ(net_->storedTip(host), genesis) << "host " << host;
    // Read once no daemon writes any more: C kept what it learned through
    // every later save of its book, not only until the next one.
    EXPECT_NE(readFile(net_->dataDirectory(C) / "peers.wpk").find(addressOfA + "\n"), std::string::npos)
        << readFile(net_->dataDirectory(C) / "peers.wpk") << net_->daemonLog(C);
}

TEST_F(EndToEnd, AHeavierBranchRelaysThroughTheMiddleDaemonAndReorganisesTheOthers) {
    const std::vector<Block> branchA = minedBlocks("mined_branch_a.hex");
    const std::vector<Block> branchB = minedBlocks("mined_branch_b.hex");
    ASSERT_EQ(branchA.size(), 1U);
    ASSERT_EQ(branchB.size(), 2U);
    ASSERT_EQ(net_->seed(A, orvane::test::dataPath("mined_branch_a.hex")), 0);
    ASSERT_EQ(net_->seed(B, std::nullopt), 0);
    ASSERT_EQ(net_->seed(C, orvane::test::dataPath("mined_branch_b.hex")), 0);

    startAll({A, B});
    ASSERT_TRUE(reaches(B, branchA[0].hash));

    // C's two blocks outweigh A's one: B switches, and A, which hears of
    // them only from B, switches too.
    startAll({C});
    ASSERT_TRUE(reorganises(B));
    ASSERT_TRUE(reorganises(A));

    // A light wallet proves the new tip through A, the far end, and installs
    // the UTXO snapshot whose root the block commits to.
    net_->link(W, A);
    const CommandResult probe = net_->probeLightWallet(W, net_->home(W), 2, {net_->addressOn(A, W)});
    EXPECT_EQ(probe.status, 0) << probe.err << "\nserving daemon:\n" << net_->daemonLog(A);
    EXPECT_EQ(probe.out, "Light wallet at block #2 " + branchB[1].hash + " " + branchB[1].stateRoot + "\n");

    for (const int host : {A, B, C}) net_->stop(host);
    for (const int host : {A, B, C}) EXPECT_EQ(net_->storedTip(host), branchB[1].hash) << "host " << host;
}

}  // namespace
