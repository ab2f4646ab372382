// A node killed outright, again and again: a child process starts a node on
// the store and grows a chain mined under the proof-of-work seam through
// block acceptance, reporting each accepted block to the parent, until the
// parent sends SIGKILL at a random moment (during the start-up or between
// and inside block writes). After each kill the parent starts a node on the
// same store: the start must pass its checks or repair, every block the
// child reported accepted must still be in the active chain, and the state
// must agree with the tip. The next child carries on from there. The test
// counts the restarts that had to repair what a kill left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/node_fixture.h"
#include "support/start_log.h"
#include "testkit/ChainBuilder.h"
#include "testkit/ClockSeam.h"

namespace {

using orvane::test::errorOf;
using orvane::test::NodeFixture;
using orvane::test::stderrOf;
using orvane::testkit::ChainBuilder;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 20;
constexpr int kLongestLifeMs = 400;

// The child's whole life: never returns, never runs the parent's destructors.
[[noreturn]] void growChainUntilKilled(const std::string& path, int reportFd) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 2);
    try {
        Node node(path, Node::CHAINGUARD_DISABLED);
        ChainBuilder chain;
        for (int32_t h = 1; h <= node.latestBlock.index; ++h) chain.append(node.getBlockByIndex(h));
        const bool empty = node.latestBlock.index < 0;
        for (bool first = true;; first = false) {
            // An empty store takes the genesis block first, as from a peer.
            const Block next = first && empty ? chain.blocks()[0] : chain.makeNextBlock();
            if (!node.addBlock(next)) ::_exit(3);
            if (next.index > 0) chain.append(next);
            // One write per report, well under PIPE_BUF: a kill never splits a line.
            const std::string line = std::to_string(next.index) + " " + next.hash + "\n";
            if (::write(reportFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
        }
    } catch (...) {
        ::_exit(2);
    }
}

// Reads what the child reports until `deadline`, or until end of file when
// `deadline` is unset; appends it to `text`.
void readReports(int fd, std::string& text, Clock::time_point deadline = Clock::time_point::max()) {
    char buffer[4096];
    for (;;) {
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return;
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return;
        text.append(buffer, static_cast<size_t>(got));
    }
}

class KillRestartTest : public NodeFixture {};

TEST_F(KillRestartTest, NoBlockReportedAcceptedIsLostAcrossKills) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Blocks follow 300 s apart from the genesis block's time; the clock
    // (which the children inherit) stands well past any block they can mine.
    const orvane::testkit::ScopedChainTime clock(ChainBuilder().tip().timestamp + 90 * 24 * 3600);
    std::uniform_int_distribution<int> lifeMs(0, kLongestLifeMs);

    std::map<int32_t, std::string> reported;  // height -> hash of every block reported accepted
    int repairedStarts = 0;
    for (int kill = 1; kill <= kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            growChainUntilKilled(dbPath(), fds[1]);
        }
        ::close(fds[1]);
        std::string reports;
        readReports(fds[0], reports, Clock::now() + std::chrono::milliseconds(lifeMs(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        readReports(fds[0], reports);
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended by itself with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

        std::istringstream lines(reports);
        int32_t height = 0;
        std::string hash;
        while (lines >> height >> hash) reported[height] = hash;

        std::unique_ptr<Node> node;
        std::string thrown;
        const std::string log = stderrOf([&] { thrown = errorOf([&] { node = openNode(); }); });
        ASSERT_EQ(thrown, "") << log;
        if (orvane::test::startNeededRepair(log)) ++repairedStarts;
        const int32_t tip = node->latestBlock.index;
        ASSERT_GE(tip, reported.empty() ? -1 : reported.rbegin()->first);
        for (const auto& [at, blockHash] : reported) {
            ASSERT_EQ(node->getBlockByIndex(at).hash, blockHash) << "height " << at;
        }
        if (tip >= 0) {
            const std::lock_guard<std::mutex> lock(node->utxoMutex);
            EXPECT_EQ(Node::calculateUtxoRoot(node->utxoSet), node->latestBlock.stateRoot);
        }
        int64_t mined = 0;
        for (int32_t h = 1; h <= tip; ++h) mined += orvane::testkit::blockReward(h);
        EXPECT_EQ(node->getTotalMined(), mined);
        (void)stderrOf([&] { node.reset(); });
    }
    EXPECT_FALSE(reported.empty()) << "no child lived long enough to accept a block";
    std::cout << "[ KILLS    ] " << kKills << " kills, " << reported.size() << " blocks reported accepted, "
              << repairedStarts << " restarts repaired the store\n";
    // A child killed after accepting a block leaves a cached state older
    // than its tip, so at least one restart must have replayed it: a count of
    // zero means the kills never hit a running chain.
    EXPECT_GT(repairedStarts, 0) << "no restart needed a repair";
}

}  // namespace
