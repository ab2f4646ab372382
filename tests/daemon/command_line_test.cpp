// The OrvaneNode commands as a user runs them, each under a HOME of its own:
// the exact lines and exit status of every command, PID files that name no
// node, "logs" handing its path to tail untouched, and the background daemon
// from start to stop. Anything that starts a node runs in a network
// namespace of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_process.h"
#include "support/lock_stand_in.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::daemontest;

const std::string kHelp =
    "============================================\n"
    "   Orvane Node - Headless Daemon v1 Beta   \n"
    "============================================\n"
    "\n"
    "Usage: OrvaneNode <command>\n"
    "\n"
    "Commands:\n"
    "  start   - Start node in background (daemon)\n"
    "  stop    - Stop running node\n"
    "  status  - Check if node is running\n"
    "  logs    - Show live logs (tail -f)\n"
    "  debug   - Run in foreground (shows all output)\n"
    "\n";

fs::path pidFile(const fs::path& home) { return home / ".orvane" / "orvane_node.pid"; }

void writePidFile(const fs::path& home, const std::string& content) {
    fs::create_directories(home / ".orvane");
    std::ofstream(pidFile(home)) << content;
}

TEST(CommandLine, AnythingButACommandPrintsTheHelp) {
    const fs::path home = freshHome();
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"START"}, {"help"}, {"stop "}, {""}}) {
        Launch launch;
        launch.arguments = arguments;
        launch.home = home;
        const CommandResult result = runCommand(launch);
        const std::string shown = arguments.empty() ? "(none)" : "'" + arguments.front() + "'";
        EXPECT_EQ(result.out, kHelp) << shown;
        EXPECT_EQ(result.err, "") << shown;
        EXPECT_EQ(result.status, 0) << shown;
    }
}

// A PID file that no running node holds, whatever it names, means stopped:
// "stop" signals nobody, least of all a live process that is not a node.
TEST(CommandLine, PidFilesThatNameNoNodeCountAsStopped) {
    const fs::path home = freshHome();
    Launch sleeper;
    sleeper.program = "sleep";
    sleeper.arguments = {"60"};
    Child unrelated(sleeper, home);
    Launch quick;
    quick.program = "true";
    Child ended(quick, home);
    ASSERT_EQ(ended.waitExit(10s), 0);

    struct Case {
        const char* what;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {"no PID file", std::nullopt},
        {"the id of an ended process", std::to_string(ended.pid())},
        {"the id of a live unrelated process", std::to_string(unrelated.pid())},
        {"text that is no number", "not-a-pid"},
        {"an empty file", ""},
    };
    for (const Case& c : cases) {
        fs::remove(pidFile(home));
        if (c.content) writePidFile(home, *c.content);
        const CommandResult status = runNodeCommand(home, "status");
        EXPECT_EQ(status.out, "[STOPPED] Orvane Node is STOPPED\n") << c.what;
        EXPECT_EQ(status.status, 0) << c.what;
        const CommandResult stop = runNodeCommand(home, "stop");
        EXPECT_EQ(stop.out, "[FAIL] Node is not running.\n") << c.what;
        EXPECT_EQ(stop.status, 0) << c.what;
    }
    EXPECT_TRUE(unrelated.running()) << "stop signalled a process that is not a node";
}

TEST(CommandLine, LogsHandsAPathWithShellCharactersToTailAsOneArgument) {
    const fs::path home = freshHome() / "we ird;touch pwned;$(touch pwned2)`touch pwned3`'\"&|*";
    const fs::path log = home / ".orvane" / "orvane_debug.log";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "first line\nsecond line\n";

    Launch launch;
    launch.arguments = {"logs"};
    launch.home = home;
    launch.workingDirectory = home;
    Child logs(launch, home);
    ASSERT_TRUE(logs.waitForOutput("second line\n", 10s)) << logs.out() << logs.err();
    EXPECT_EQ(logs.out(), "Showing live logs from " + log.string() + "\n(Press Ctrl+C to exit)\n" +
                              std::string(40, '-') + "\nfirst line\nsecond line\n");
    // tail -f keeps following: the process is tail now, still running.
    EXPECT_TRUE(logs.running());
    logs.signal(SIGINT);
    static_cast<void>(logs.waitExit(10s));
    for (const char* name : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(home / name)) << name;
        EXPECT_FALSE(fs::exists(home.parent_path() / name)) << name;
    }
}

TEST(CommandLine, LogsWithoutALogFileLeavesTheReportToTail) {
    const fs::path home = freshHome();
    const CommandResult result = runNodeCommand(home, "logs");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.err.find("tail:"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("orvane_debug.log"), std::string::npos) << result.err;
}

TEST(CommandLine, LogsWithoutTailReportsTheFailure) {
    const fs::path home = freshHome();
    Launch launch;
    launch.arguments = {"logs"};
    launch.home = home;
    launch.pathVariable = home.string();  // no tail in there
    const CommandResult result = runCommand(launch);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "[FAIL] Could not start tail: No such file or directory\n");
    EXPECT_EQ(result.out.substr(0, 23), "Showing live logs from ");
}

// The lock's holder, not the text of the PID file, is the node: in the
// moment between a starting node's lock and its write of its own id the
// file still names whatever process had that id before.
TEST(CommandLine, StatusAndStopTakeTheNodesIdFromTheLockNotFromTheFile) {
    const fs::path home = freshHome();
    Launch sleeper;
    sleeper.program = "sleep";
    sleeper.arguments = {"60"};
    Child unrelated(sleeper, home);
    LockStandIn node(home, false);
    writePidFile(home, std::to_string(unrelated.pid()));

    const std::string id = std::to_string(node.pid());
    EXPECT_EQ(runNodeCommand(home, "status").out, "[OK] Orvane Node is RUNNING (PID " + id + ")\n");
    const CommandResult stop = runNodeCommand(home, "stop");
    EXPECT_EQ(stop.out, "Stopping Orvane Node (PID " + id + ")...\n[OK] Node stopped successfully.\n");
    EXPECT_EQ(node.waitExit(10s), 128 + SIGTERM);
    EXPECT_TRUE(unrelated.running()) << "stop signalled the id in the file";
}

class BackgroundDaemon : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACES();
        home_ = freshHome();
        guard_.emplace(home_);
    }

    // "start" in a network namespace of its own.
    [[nodiscard]] CommandResult start(const std::string& networkSetup = "") const {
        Launch launch;
        launch.arguments = {"start"};
        launch.home = home_;
        launch.ownNetwork = true;
        launch.networkSetup = networkSetup;
        return runCommand(launch, 90s);
    }

    // The id that "status" reports once the daemon runs; 0 when it never does.
    [[nodiscard]] int waitUntilRunning() const { return runningPid(home_); }

    fs::path home_;
    std::optional<DaemonGuard> guard_;  // stops every node of the test on every way out
};

TEST_F(BackgroundDaemon, StartStatusStopAndTheLog) {
    const CommandResult started = start();
    EXPECT_EQ(started.out, "Starting Orvane Node in background...\n");
    EXPECT_EQ(started.status, 0);
    const int pid = waitUntilRunning();
    ASSERT_GT(pid, 0) << readFile(home_ / ".orvane" / "orvane_debug.log");
    EXPECT_EQ(readFile(pidFile(home_)), std::to_string(pid));

    // "logs" follows the daemon's log: a line appended now shows up.
    Launch logs;
    logs.arguments = {"logs"};
    logs.home = home_;
    Child tail(logs, home_);
    EXPECT_TRUE(tail.waitForOutput(std::string(40, '-') + "\n", 10s)) << tail.out() << tail.err();
    std::ofstream(home_ / ".orvane" / "orvane_debug.log", std::ios::app) << "a line the test appended\n";
    EXPECT_TRUE(tail.waitForOutput("a line the test appended\n", 10s)) << tail.out() << tail.err();
    tail.signal(SIGINT);
    static_cast<void>(tail.waitExit(10s));

    const CommandResult again = start();
    EXPECT_EQ(again.out, "[OK] Orvane Node is already running (PID " + std::to_string(pid) + ").\n");
    EXPECT_EQ(again.status, 0);

    Launch debug;
    debug.arguments = {"debug"};
    debug.home = home_;
    debug.ownNetwork = true;
    const CommandResult refused = runCommand(debug);
    EXPECT_EQ(refused.out, "[FAIL] Node already running in background (PID " + std::to_string(pid) +
                               ").\n  Use './OrvaneNode stop' first.\n");
    EXPECT_EQ(refused.status, 1);

    const CommandResult stopped = runNodeCommand(home_, "stop");
    EXPECT_EQ(stopped.out, "Stopping Orvane Node (PID " + std::to_string(pid) + ")...\n[OK] Node stopped successfully.\n");
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(runNodeCommand(home_, "status").out, "[STOPPED] Orvane Node is STOPPED\n");
    EXPECT_FALSE(fs::exists(pidFile(home_)));

    // The daemon's own output went to the log; the foreground banner and
    // progress lines did not.
    const std::string log = readFile(home_ / ".orvane" / "orvane_debug.log");
    EXPECT_NE(log.find("LevelDB opened successfully"), std::string::npos) << log;
    EXPECT_EQ(log.find("Orvane Node Daemon (Headless)"), std::string::npos) << log;
    EXPECT_EQ(log.find("[INFO] "), std::string::npos) << log;
    EXPECT_EQ(fs::status(home_ / ".orvane" / "orvane_debug.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(BackgroundDaemon, TwoStartsAtOnceLeaveOneDaemon) {
    Launch launch;
    launch.arguments = {"start"};
    launch.home = home_;
    launch.ownNetwork = true;
    const fs::path outputs = home_ / "outputs";
    fs::create_directories(outputs);
    Child first(launch, outputs);
    Child second(launch, outputs);
    // Each start waits for its node: the winner's runs (0); the loser saw it
    // running (0) or lost the race for the lock, which it reports (1).
    const std::optional<int> firstStatus = first.waitExit(60s);
    const std::optional<int> secondStatus = second.waitExit(60s);
    ASSERT_TRUE(firstStatus && secondStatus);
    EXPECT_TRUE((*firstStatus == 0 && *secondStatus <= 1) || (*firstStatus <= 1 && *secondStatus == 0))
        << *firstStatus << " " << *secondStatus << "\n" << first.out() << second.out();
    const int pid = waitUntilRunning();
    ASSERT_GT(pid, 0);

    // The loser either saw the winner running, or lost the lock and said so
    // on the terminal and in the log before it built anything.
    const std::string winnerLine = "already running (PID " + std::to_string(pid) + ").";
    const fs::path logPath = home_ / ".orvane" / "orvane_debug.log";
    EXPECT_TRUE(eventually(
        [&] {
            return (first.out() + second.out()).find(winnerLine) != std::string::npos ||
                   readFile(logPath).find("[FAIL] Orvane Node is " + winnerLine) != std::string::npos;
        },
        10s))
        << first.out() << second.out() << readFile(logPath);
    // The one that runs is the one "status" names, and the loser never got
    // as far as the store (where it would have died on LevelDB's own lock).
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(waitUntilRunning(), pid);
    EXPECT_NE(readFile(fs::path("/proc") / std::to_string(pid) / "cmdline").find("OrvaneNode"), std::string::npos);
    const std::string log = readFile(logPath);
    EXPECT_EQ(log.find("[FATAL]"), std::string::npos) << log;
}

// A stop that has to cut a dial of a silent address short, then a start:
// "stop" returns only once the node has ended, so the start runs a new
// node, and exactly one node runs afterwards.
TEST_F(BackgroundDaemon, StopThenStartLeavesOneNodeRunning) {
    writeAddressBook(home_, {kSilentAddress});
    ASSERT_EQ(start(silentAddressSetup()).status, 0);
    const int first = waitUntilRunning();
    ASSERT_GT(first, 0) << readFile(home_ / ".orvane" / "orvane_debug.log");
    ASSERT_TRUE(eventually([&] { return dialPending(first, kSilentAddress, 9999); }, 30s))
        << readFile(home_ / ".orvane" / "orvane_debug.log");

    const auto stopAsked = std::chrono::steady_clock::now();
    const CommandResult stopped = runNodeCommand(home_, "stop");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopAsked);
    std::cout << "[ STOPPED  ] \"stop\" while dialling a silent address returned after " << took.count() << " ms\n";
    EXPECT_EQ(stopped.out, "Stopping Orvane Node (PID " + std::to_string(first) + ")...\n[OK] Node stopped successfully.\n");
    const CommandResult started = start(silentAddressSetup());
    EXPECT_EQ(started.out, "Starting Orvane Node in background...\n");
    EXPECT_EQ(started.status, 0);

    const int second = waitUntilRunning();
    ASSERT_GT(second, 0) << readFile(home_ / ".orvane" / "orvane_debug.log");
    EXPECT_NE(second, first);
    EXPECT_TRUE(eventually([&] { return nodesUnder(home_) == std::vector<pid_t>{second}; }, 10s));
}

// A start while a node is stopping neither takes that node for a running
// one nor runs beside it: it waits until the node has ended, then starts.
TEST_F(BackgroundDaemon, AStartWhileTheNodeStopsWaitsForItToEnd) {
    std::optional<LockStandIn> stopping;
    stopping.emplace(home_, true);
    Launch launch;
    launch.arguments = {"start"};
    launch.home = home_;
    launch.ownNetwork = true;
    Child starting(launch, home_);
    const std::string waiting =
        "Orvane Node (PID " + std::to_string(stopping->pid()) + ") is stopping; waiting for it to end...\n";
    ASSERT_TRUE(starting.waitForOutput(waiting, 20s)) << starting.out();
    EXPECT_TRUE(starting.running()) << starting.out();

    stopping.reset();  // the stopping node ends
    ASSERT_EQ(starting.waitExit(30s), 0) << starting.out();
    EXPECT_EQ(starting.out(), waiting + "Starting Orvane Node in background...\n");
    EXPECT_GT(waitUntilRunning(), 0) << readFile(home_ / ".orvane" / "orvane_debug.log");
}

}  // namespace
