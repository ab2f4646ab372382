// "debug": the node in the foreground, in a network namespace of its own and
// under a HOME of its own. Its lines in order from start to a signal's stop,
// a stop signal that arrives while the chain state is still starting, a
// store that refuses to open, HOME unset, the open-file limit it raises, and
// the port-mapping attempt at start.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_process.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::daemontest;

const std::string kRule(44, '=');

class Foreground : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_NAMESPACES();
        home_ = freshHome();
        launch_.arguments = {"debug"};
        launch_.home = home_;
        launch_.ownNetwork = true;
    }

    // A sanitizer report in what any node of the test wrote fails it, even
    // when the node's exit status was not looked at.
    void TearDown() override {
        if (home_.empty() || !fs::exists(home_)) return;
        for (const fs::directory_entry& entry : fs::directory_iterator(home_)) {
            if (!entry.path().filename().string().starts_with("child")) continue;
            if (const auto report = sanitizerReportIn(readFile(entry.path()))) {
                ADD_FAILURE() << "sanitizer report in " << entry.path() << ": " << *report;
            }
        }
    }

    [[nodiscard]] fs::path pidFile() const { return home_ / ".orvane" / "orvane_node.pid"; }

    // Checks that the lines appear in this order in `text`.
    static void expectInOrder(const std::string& text, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const std::string& line : lines) {
            const size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << text;
            at = found + line.size();
        }
    }

    fs::path home_;
    Launch launch_;
};

TEST_F(Foreground, RunsUntilSigintAndStopsInOrder) {
    Child node(launch_, home_, true);
    ASSERT_TRUE(node.waitForOutput("[INFO] Node is running. Press Ctrl+C to stop.\n", 60s)) << node.out();
    EXPECT_EQ(readFile(pidFile()), std::to_string(node.pid()));
    EXPECT_EQ(runNodeCommand(home_, "status").out, "[OK] Orvane Node is RUNNING (PID " + std::to_string(node.pid()) + ")\n");

    node.signal(SIGINT);
    node.signal(SIGINT);  // a second one during the stop changes nothing
    ASSERT_EQ(node.waitExit(60s), 0) << node.out();
    expectInOrder(node.out(), {
                                  "Starting Orvane Node in DEBUG mode (foreground)...\n",
                                  kRule + "\n   Orvane Node Daemon (Headless) v1 Beta   \n" + kRule + "\n",
                                  "LevelDB opened successfully",
                                  "[INFO] Starting network listener on port 9999...\n",
                                  "[INFO] Node is running. Press Ctrl+C to stop.\n",
                                  "OrvaneNode destructor finished.",
                                  "Node destructor finished.",
                                  "[INFO] Orvane Node stopped gracefully.\n",
                              });
    const std::string out = node.out();
    EXPECT_EQ(out.find("stopped gracefully"), out.rfind("stopped gracefully"));
    EXPECT_FALSE(fs::exists(pidFile()));
    EXPECT_EQ(runNodeCommand(home_, "status").out, "[STOPPED] Orvane Node is STOPPED\n");
}

// The signal waits until the start-up is complete; then the node stops at
// once, in the usual order and with status 0.
TEST_F(Foreground, SigtermDuringStartUpStopsOnceStarted) {
    Child node(launch_, home_, true);
    ASSERT_TRUE(node.waitForOutput("[CONSENSUS] Consensus hash validated", 60s)) << node.out();
    node.signal(SIGTERM);
    ASSERT_EQ(node.waitExit(60s), 0) << node.out();
    expectInOrder(node.out(), {"LevelDB opened successfully", "[INFO] Node is running. Press Ctrl+C to stop.\n",
                               "Node destructor finished.", "[INFO] Orvane Node stopped gracefully.\n"});
    EXPECT_FALSE(fs::exists(pidFile()));
}

// Peer discovery dials the one address of the book, which never answers; a
// stop that joined the discovery thread before cutting the dial would sit
// out the dial's own 30 s time-out.
TEST_F(Foreground, SigtermWhileDiallingASilentAddressCutsTheDialShort) {
    writeAddressBook(home_, {kSilentAddress});
    launch_.networkSetup = silentAddressSetup();
    Child node(launch_, home_, true);
    ASSERT_TRUE(node.waitForOutput("[INFO] Node is running. Press Ctrl+C to stop.\n", 60s)) << node.out();
    ASSERT_TRUE(eventually([&] { return dialPending(node.pid(), kSilentAddress, 9999); }, 30s)) << node.out();

    const auto signalled = std::chrono::steady_clock::now();
    node.signal(SIGTERM);
    ASSERT_EQ(node.waitExit(60s), 0) << node.out();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::cout << "[ STOPPED  ] SIGTERM to exit while dialling a silent address: " << took.count() << " ms\n";

    // The dial ended because the stop cut it, not because it ran out of time.
    const std::string out = node.out();
    const std::string failed = "Failed to connect to peer: " + std::string(kSilentAddress) + ":9999: ";
    const size_t at = out.find(failed);
    const std::string reason = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    EXPECT_EQ(reason.find("in progress"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("timed out"), std::string::npos) << reason;
    EXPECT_NE(out.find("[INFO] Orvane Node stopped gracefully.\n"), std::string::npos) << out;
}

// LevelDB cannot open a store where a plain file stands.
TEST_F(Foreground, AStoreThatCannotOpenEndsWithStatusOne) {
    fs::create_directories(home_ / ".orvane");
    std::ofstream(home_ / ".orvane" / "orvane") << "not a database";
    Child node(launch_, home_, true);
    ASSERT_EQ(node.waitExit(60s), 1) << node.out();
    const std::string out = node.out();
    EXPECT_NE(out.find("[FATAL] Start-up exception: "), std::string::npos) << out;
    EXPECT_EQ(out.find("[INFO] Starting network listener"), std::string::npos) << out;
    EXPECT_EQ(out.find("stopped gracefully"), std::string::npos) << out;
    // The PID file stays, but with its holder gone nothing counts as running.
    EXPECT_EQ(readFile(pidFile()), std::to_string(node.pid()));
    EXPECT_EQ(runNodeCommand(home_, "status").out, "[STOPPED] Orvane Node is STOPPED\n");
}

TEST_F(Foreground, WithoutHomeEverythingLivesUnderTheWorkingDirectory) {
    launch_.home.reset();
    launch_.workingDirectory = home_;
    Child node(launch_, home_, true);
    ASSERT_TRUE(node.waitForOutput("[INFO] Node is running.", 60s)) << node.out();
    EXPECT_EQ(readFile(pidFile()), std::to_string(node.pid()));
    EXPECT_TRUE(fs::is_directory(home_ / ".orvane" / "orvane"));
    node.signal(SIGTERM);
    ASSERT_EQ(node.waitExit(60s), 0) << node.out();
    EXPECT_FALSE(fs::exists(pidFile()));
}

// Debian's soft limit of 1024 descriptors is too few for LevelDB's table
// files and the peer sockets together: the node raises it to the hard limit.
TEST_F(Foreground, RaisesTheSoftOpenFileLimitToTheHardOne) {
    launch_.wrapper = {"prlimit", "--nofile=1024:4096"};
    Child node(launch_, home_, true);
    ASSERT_TRUE(node.waitForOutput("[INFO] Node is running.", 60s)) << node.out();
    const std::string limits = readFile(fs::path("/proc") / std::to_string(node.pid()) / "limits");
    EXPECT_NE(limits.find("Max open files            4096                 4096"), std::string::npos) << limits;
    node.signal(SIGTERM);
    EXPECT_EQ(node.waitExit(60s), 0) << node.out();
}

// One mapping attempt once the listeners are up; a stop that arrives while
// it still waits for gateways lets it finish before the network node goes.
// The namespace has no gateway (and no route), so the search stays inside.
TEST_F(Foreground, MapsThePortOnceAndLetsAnAttemptInProgressFinish) {
    launch_.portMapping = true;
    Child node(launch_, home_, true);
    ASSERT_TRUE(node.waitForOutput("[INFO UPNP] Attempting UPnP port mapping for port 9999...\n", 60s)) << node.out();
    node.signal(SIGTERM);
    ASSERT_EQ(node.waitExit(60s), 0) << node.out();
    const std::string out = node.out();
    expectInOrder(out, {"[INFO] Starting network listener on port 9999...\n",
                        "[INFO UPNP] Attempting UPnP port mapping for port 9999...\n",
                        "[WARN UPNP] No UPnP devices found. Discover error code: ",
                        "OrvaneNode destructor finished.", "[INFO] Orvane Node stopped gracefully.\n"});
    EXPECT_EQ(out.find("Attempting UPnP"), out.rfind("Attempting UPnP"));
}

// Every other run of these tests has the search switched off.
TEST_F(Foreground, TheSwitchedOffMappingSaysSoAndSearchesNothing) {
    Child node(launch_, home_, true);
    ASSERT_TRUE(node.waitForOutput("[INFO UPNP] Port mapping switched off (ORVANE_NO_UPNP is set).\n", 60s))
        << node.out();
    node.signal(SIGTERM);
    ASSERT_EQ(node.waitExit(60s), 0) << node.out();
    EXPECT_EQ(node.out().find("Attempting UPnP"), std::string::npos);
}

}  // namespace
