// The commands when something is wrong: a background start whose node
// cannot come up says why on the terminal with a failing status; a HOME
// that does not exist yet is made with its parents and the node runs under
// its lock; a stop the user may not send fails at once; a stopping node is
// reported as stopping; SIGHUP makes the daemon reopen a log that was moved
// away. Every node runs in a network namespace of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_process.h"
#include "support/lock_stand_in.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::daemontest;

fs::path logOf(const fs::path& home) { return home / ".orvane" / "orvane_debug.log"; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// "start" in a network namespace of its own, under `home`.
CommandResult startUnder(const fs::path& home) {
    Launch launch;
    launch.arguments = {"start"};
    launch.home = home;
    launch.ownNetwork = true;
    return runCommand(launch, 90s);
}


TEST(StartStopFaults, StatusSaysStoppingWhileTheNodeStops) {
    const fs::path home = freshHome();
    LockStandIn stopping(home, true);
    const CommandResult status = runNodeCommand(home, "status");
    EXPECT_EQ(status.out, "[STOPPING] Orvane Node is STOPPING (PID " + std::to_string(stopping.pid()) + ")\n");
    EXPECT_EQ(status.status, 0);
}

// A user who may not signal the node (another user's node) learns so at
// once, instead of waiting out the stop's time limit for nothing.
TEST(StartStopFaults, AStopThatMayNotSignalTheNodeFailsAtOnce) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the stop as another user";
    const fs::path home = freshHome();
    LockStandIn node(home, false);
    // The other user must be able to read the PID file's lock.
    for (fs::path dir = home / ".orvane"; dir != fs::temp_directory_path() && dir != dir.parent_path();
         dir = dir.parent_path()) {
        ::chmod(dir.c_str(), 0755);
    }
    Launch stop;
    stop.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    stop.arguments = {"stop"};
    stop.home = home;
    const auto asked = std::chrono::steady_clock::now();
    const CommandResult result = runCommand(stop, 30s);
    const auto took = std::chrono::steady_clock::now() - asked;
    const std::string id = std::to_string(node.pid());
    EXPECT_EQ(result.out, "Stopping Orvane Node (PID " + id + ")...\n[FAIL] Could not signal Orvane Node (PID " + id +
                              "): Operation not permitted\n")
        << result.err;
    EXPECT_EQ(result.status, 1);
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(node.waitExit(0ms).has_value()) << "the node was stopped after all";
}

class BackgroundStart : public testing::Test {
protected:
    void SetUp() override { SKIP_WITHOUT_NAMESPACES(); }
};

// Each way a background node can fail to come up: the command waits for it
// and prints the reason with status 1, and no node is left running.
TEST_F(BackgroundStart, AFailedStartSaysWhyOnTheTerminalWithAFailingStatus) {
    const struct {
        const char* name;
        void (*prepare)(const fs::path& home);
        const char* reason;  // part of the printed reason
    } cases[] = {
        {"a file where the store should be",
         [](const fs::path& home) {
             fs::create_directories(home / ".orvane");
             std::ofstream(home / ".orvane" / "orvane") << "not a database";
         },
         "Failed to open LevelDB at "},
        {"a store without CURRENT",
         [](const fs::path& home) {
             fs::create_directories(home / ".orvane" / "orvane");
             std::ofstream(home / ".orvane" / "orvane" / "MANIFEST-000002") << "manifest";
             std::ofstream(home / ".orvane" / "orvane" / "000005.ldb") << "table";
         },
         "has no CURRENT file but holds"},
        {"a configured data directory behind a file",
         [](const fs::path& home) {
             fs::create_directories(home / ".orvane");
             std::ofstream(home / "file") << "x";
             std::ofstream(home / ".orvane" / "config.wpk") << "[database]\npath=" << (home / "file").string() << "\n";
         },
         "config.wpk: the data directory "},
        {"a PID file that cannot be opened",
         [](const fs::path& home) { fs::create_directories(home / ".orvane" / "orvane_node.pid"); },
         "cannot open the PID file "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = freshHome(std::string("-") + c.name);
        const DaemonGuard guard(home);
        c.prepare(home);
        const auto listing = [&] {
            std::string files;
            for (const auto& entry : fs::directory_iterator(home / ".orvane" / "orvane")) {
                files += entry.path().filename().string() + " " + std::to_string(entry.file_size()) + "\n";
            }
            return files;
        };
        const std::string before = c.name == std::string("a store without CURRENT") ? listing() : "";

        const CommandResult started = startUnder(home);
        EXPECT_EQ(started.status, 1) << started.out << readFile(logOf(home));
        const std::string failed = "Starting Orvane Node in background...\n[FAIL] Orvane Node did not start: ";
        EXPECT_TRUE(started.out.starts_with(failed))
            << started.out;
        EXPECT_TRUE(contains(started.out, c.reason)) << started.out;
        EXPECT_TRUE(contains(started.out, "(see " + logOf(home).string() + ")")) << started.out;
        EXPECT_TRUE(eventually([&] { return nodesUnder(home).empty(); }, 10s));
        if (!before.empty()) {
            EXPECT_EQ(listing(), before) << "a file of the damaged store was deleted or added";
        }
    }
}

// A service account whose HOME does not exist yet: the node makes the
// directory with its parents, runs under its PID lock, and "status" sees it.
TEST_F(BackgroundStart, AHomeThatDoesNotExistYetIsMadeWithItsParents) {
    const fs::path base = freshHome();
    const fs::path home = base / "not" / "there" / "yet";
    const DaemonGuard guard(home);
    Launch launch;
    launch.arguments = {"start"};
    launch.home = home;
    launch.ownNetwork = true;
    Child start(launch, base);  // its output beside HOME, which must not exist yet
    ASSERT_FALSE(fs::exists(home));
    EXPECT_EQ(start.waitExit(90s), 0) << start.out();
    EXPECT_EQ(start.out(), "Starting Orvane Node in background...\n");
    // "status" too writes its output beside HOME: nothing but the node may
    // make the directory.
    Launch status;
    status.arguments = {"status"};
    status.home = home;
    std::string reported;
    const bool running = eventually(
        [&] {
            Child asked(status, base);
            if (asked.waitExit(10s) != 0) return false;
            reported = asked.out();
            return reported.starts_with("[OK] Orvane Node is RUNNING");
        },
        30s);
    EXPECT_TRUE(running) << reported << readFile(logOf(home));
    const int pid = runningPid(home);
    ASSERT_GT(pid, 0) << readFile(logOf(home));
    EXPECT_EQ(readFile(home / ".orvane" / "orvane_node.pid"), std::to_string(pid));
    EXPECT_EQ(nodesUnder(home), std::vector<pid_t>{pid});
}

// Log rotation: the log is moved away and the daemon told with SIGHUP; it
// writes on into a new file under the old name, and the moved file keeps
// what was written before.
TEST_F(BackgroundStart, SighupReopensTheLogAfterItWasMovedAway) {
    const fs::path home = freshHome();
    const DaemonGuard guard(home);
    ASSERT_EQ(startUnder(home).status, 0);
    const int pid = runningPid(home);
    ASSERT_GT(pid, 0) << readFile(logOf(home));
    const fs::path moved = home / ".orvane" / "orvane_debug.log.1";
    fs::rename(logOf(home), moved);

    ASSERT_EQ(::kill(pid, SIGHUP), 0);
    EXPECT_TRUE(eventually([&] { return contains(readFile(logOf(home)), "Log reopened on SIGHUP"); }, 10s))
        << "new log: " << readFile(logOf(home));
    EXPECT_TRUE(contains(readFile(moved), "LevelDB opened successfully"));
    EXPECT_FALSE(contains(readFile(moved), "Log reopened on SIGHUP"));
    EXPECT_EQ(runningPid(home), pid) << "SIGHUP stopped the node";
}

}  // namespace
