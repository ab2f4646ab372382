// Runs the OrvaneNode executable (and the seeder) as child processes of a
// test: each with its own HOME under the test process's temporary HOME,
// its output in files, and, for anything that starts a node, its own network
// namespace, so that no listener, seed probe or port-mapping request can
// reach beyond it. One thread at a time; a Child kills what it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::daemontest {

using namespace std::chrono_literals;

[[nodiscard]] std::filesystem::path nodeExecutable();
[[nodiscard]] std::filesystem::path seederExecutable();
[[nodiscard]] std::filesystem::path probeExecutable();

// A fresh directory under the test process's HOME, named after the running test.
[[nodiscard]] std::filesystem::path freshHome(const std::string& suffix = "");

// Why this machine refuses a new network namespace, or nothing when it allows one.
[[nodiscard]] std::optional<std::string> namespaceRefusal();

#define SKIP_WITHOUT_NAMESPACES()                                                                 \
    do {                                                                                          \
        if (const auto refusal = ::orvane::daemontest::namespaceRefusal()) {                      \
            GTEST_SKIP() << "network namespaces not permitted here: " << *refusal;               \
        }                                                                                         \
    } while (false)

struct Launch {
    std::filesystem::path program = nodeExecutable();
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> home;  // nothing: HOME unset
    std::filesystem::path workingDirectory = "/";
    std::optional<std::string> pathVariable;    // replaces PATH when given
    bool ownNetwork = false;                    // in a new network namespace of its own
    // The UPnP gateway search at start; off (ORVANE_NO_UPNP=1) unless asked
    // for, and only ever asked for together with ownNetwork.
    bool portMapping = false;
    std::vector<std::string> wrapper;           // run as wrapper... program arguments...
    // Shell commands run inside the own network namespace before the
    // program (links, addresses, neighbours); only with ownNetwork.
    std::string networkSetup;
};

class Child {
public:
    // Starts the process with standard output and standard error in two
    // files in `outputDirectory` (or both in the first when `combined`).
    Child(const Launch& launch, const std::filesystem::path& outputDirectory, bool combined = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // The exit status (128 + the signal for a killed process), or nothing when
    // it has not ended within the time.
    [[nodiscard]] std::optional<int> waitExit(std::chrono::milliseconds limit);
    [[nodiscard]] bool running();
    void signal(int number) const;
    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;
    // True once `text` is in the standard output file (or the combined file).
    [[nodiscard]] bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
};

struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the command to its end (killed after `limit`, and then a test failure).
[[nodiscard]] CommandResult runCommand(const Launch& launch, std::chrono::milliseconds limit = 20s);
// `OrvaneNode <command>` with HOME at `home`.
[[nodiscard]] CommandResult runNodeCommand(const std::filesystem::path& home, const std::string& command);
// The id "status" reports once the node with HOME at `home` runs; 0 when it
// does not within 30 s.
[[nodiscard]] int runningPid(const std::filesystem::path& home);

// The whole text of a file; empty when it cannot be read.
[[nodiscard]] std::string readFile(const std::filesystem::path& path);

// An address that swallows every packet and answers none, for a node in a
// network namespace of its own: Launch::networkSetup = silentAddressSetup()
// adds a veth pair whose far end holds no address and a fixed neighbour
// entry for it, so that not even the address resolution fails. A dial of
// it waits for its own time-out.
inline constexpr const char* kSilentAddress = "198.18.5.77";
[[nodiscard]] std::string silentAddressSetup();

// Whether process `pid` has a TCP connection to `ip` (IPv4) on `port` still
// waiting for the answer to its SYN.
[[nodiscard]] bool dialPending(pid_t pid, const std::string& ip, int port);

// Writes the address book of the node under `home`: one address a line.
void writeAddressBook(const std::filesystem::path& home, const std::vector<std::string>& addresses);

// The first line of a sanitizer's report in `text`; nothing when there is none.
[[nodiscard]] std::optional<std::string> sanitizerReportIn(const std::string& text);

// The live OrvaneNode processes that run with HOME `home`, found in /proc
// by their program and environment, not through the PID file (whose lock
// may be the very thing under test).
[[nodiscard]] std::vector<pid_t> nodesUnder(const std::filesystem::path& home);

// Stops every node that runs with `home` (the stop command, then SIGKILL)
// and waits until each is gone. Fails the test when one had to be killed,
// ended with a status other than 0, or left a sanitizer report in the
// daemon log.
void stopAnyDaemon(const std::filesystem::path& home);

// The background nodes a test starts under one HOME, stopped and checked
// (stopAnyDaemon) on every way out of the test. Makes this process the
// reaper of the daemons it starts, so that their exit status can be read.
class DaemonGuard {
public:
    explicit DaemonGuard(std::filesystem::path home);
    ~DaemonGuard() { stopAnyDaemon(home_); }
    DaemonGuard(const DaemonGuard&) = delete;
    DaemonGuard& operator=(const DaemonGuard&) = delete;

private:
    std::filesystem::path home_;
};

// Makes this process the reaper of the orphans among its descendants (a
// background daemon after its double fork), once; idempotent.
void adoptDetachedDaemons();

// Polls `condition` every 50 ms until it holds or the time is over.
template <typename Condition>
[[nodiscard]] bool eventually(Condition&& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// The exit status of child `pid` (128 + the signal for a killed one) once it
// has ended within `limit`, kept in `status` so that it is reaped only once;
// nothing while it still runs.
[[nodiscard]] std::optional<int> reapChild(pid_t pid, std::optional<int>& status, std::chrono::milliseconds limit);

}  // namespace orvane::daemontest
