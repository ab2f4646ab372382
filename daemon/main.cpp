// The OrvaneNode command: one command word runs the node in the background
// ("start") or the foreground ("debug"), stops it, reports on it or follows
// its log. Background and foreground runs find each other through the locked
// PID file in the default directory.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonUtils.h"
#include "daemon/PidLock.h"
#include "daemon/RunNode.h"

namespace {

void writeLine(const std::string& text) { std::cout << text << std::endl; }

void showHelp() {
    const std::string rule(44, '=');
    writeLine(rule);
    writeLine("   Orvane Node - Headless Daemon v1 Beta   ");
    writeLine(rule);
    writeLine("");
    writeLine("Usage: OrvaneNode <command>");
    writeLine("");
    writeLine("Commands:");
    writeLine("  start   - Start node in background (daemon)");
    writeLine("  stop    - Stop running node");
    writeLine("  status  - Check if node is running");
    writeLine("  logs    - Show live logs (tail -f)");
    writeLine("  debug   - Run in foreground (shows all output)");
    writeLine("");
}

// A node stops within seconds (its dials are cut short), then saves its
// state; a command that waits for it gives up only after this long.
constexpr auto kStopWaitLimit = std::chrono::seconds(60);
constexpr auto kStopPollPause = std::chrono::milliseconds(100);

// Waits until process `pid` no longer holds the PID file's lock, at most
// kStopWaitLimit; the holder seen last.
DaemonUtils::LockHolder waitUntilReleasedBy(int pid) {
    const auto end = std::chrono::steady_clock::now() + kStopWaitLimit;
    for (;;) {
        const DaemonUtils::LockHolder holder = DaemonUtils::lockHolder();
        if (holder.pid != pid || std::chrono::steady_clock::now() >= end) return holder;
        std::this_thread::sleep_for(kStopPollPause);
    }
}

// A node that has begun its stop still holds the lock until it ends: a
// start waits for it rather than take it for a running node. The holder
// after the wait; nullopt, after one line, when it is still stopping.
std::optional<DaemonUtils::LockHolder> holderAfterAnyStop() {
    DaemonUtils::LockHolder holder = DaemonUtils::lockHolder();
    if (holder.pid <= 0 || !holder.stopping) return holder;
    const std::string pid = std::to_string(holder.pid);
    writeLine("Orvane Node (PID " + pid + ") is stopping; waiting for it to end...");
    holder = waitUntilReleasedBy(holder.pid);
    if (holder.pid > 0 && holder.stopping) {
        writeLine("[FAIL] Orvane Node is still stopping (PID " + std::to_string(holder.pid) + ").");
        return std::nullopt;
    }
    return holder;
}

int startCommand() {
    const std::optional<DaemonUtils::LockHolder> holder = holderAfterAnyStop();
    if (!holder) return 1;
    if (holder->pid > 0) {
        writeLine("[OK] Orvane Node is already running (PID " + std::to_string(holder->pid) + ").");
        return 0;
    }
    writeLine("Starting Orvane Node in background...");
    // From here the command waits for the daemon's report and leaves with its status.
    DaemonUtils::StartReport report = DaemonUtils::daemonize();
    // Two starts at once both get here; the lock lets one daemon through.
    std::string problem;
    std::optional<DaemonUtils::PidLock> lock = DaemonUtils::PidLock::acquire(problem);
    if (!lock) {
        const std::string reason =
            problem.empty() ? "Orvane Node is already running (PID " + std::to_string(DaemonUtils::runningPid()) + ")."
                            : problem;
        writeLine("[FAIL] " + reason);
        report.failed(reason);
        return 1;
    }
    return runNode(true, &*lock, &report);
}

int stopCommand() {
    const int pid = DaemonUtils::runningPid();
    if (pid <= 0) {
        writeLine("[FAIL] Node is not running.");
        return 0;
    }
    writeLine("Stopping Orvane Node (PID " + std::to_string(pid) + ")...");
    if (kill(pid, SIGTERM) != 0) {
        // Another user's node, most often: waiting would only end in a time-out.
        writeLine("[FAIL] Could not signal Orvane Node (PID " + std::to_string(pid) + "): " + std::strerror(errno));
        return 1;
    }
    // The node removes its own PID file at the end of an orderly stop.
    if (waitUntilReleasedBy(pid).pid == pid) {
        writeLine("Stop signal sent. Node may take a moment to shutdown.");
    } else {
        writeLine("[OK] Node stopped successfully.");
    }
    return 0;
}

int statusCommand() {
    if (const DaemonUtils::LockHolder holder = DaemonUtils::lockHolder(); holder.pid > 0 && holder.stopping) {
        writeLine("[STOPPING] Orvane Node is STOPPING (PID " + std::to_string(holder.pid) + ")");
    } else if (holder.pid > 0) {
        writeLine("[OK] Orvane Node is RUNNING (PID " + std::to_string(holder.pid) + ")");
    } else {
        writeLine("[STOPPED] Orvane Node is STOPPED");
    }
    return 0;
}

// Replaces the process by tail; the path is one argument, never a shell word.
int logsCommand() {
    const std::string path = DaemonUtils::getLogFilePath();
    writeLine("Showing live logs from " + path);
    writeLine("(Press Ctrl+C to exit)");
    writeLine(std::string(40, '-'));
    std::vector<char*> arguments{const_cast<char*>("tail"), const_cast<char*>("-n"), const_cast<char*>("50"),
                                 const_cast<char*>("-f"), const_cast<char*>(path.c_str()), nullptr};
    execvp("tail", arguments.data());
    std::cerr << "[FAIL] Could not start tail: " << std::strerror(errno) << std::endl;
    return 1;
}

int debugCommand() {
    // Without the directory there would be no PID file, and a second run would not be refused.
    if (const std::string problem = DaemonUtils::createOrvaneDir(); !problem.empty()) {
        writeLine("[FAIL] " + problem);
        return 1;
    }
    if (!holderAfterAnyStop()) return 1;
    std::string problem;
    std::optional<DaemonUtils::PidLock> lock = DaemonUtils::PidLock::acquire(problem);
    if (!lock && !problem.empty()) {
        writeLine("[FAIL] " + problem);
        return 1;
    }
    if (!lock) {
        writeLine("[FAIL] Node already running in background (PID " + std::to_string(DaemonUtils::runningPid()) +
                  ").");
        writeLine("  Use './OrvaneNode stop' first.");
        return 1;
    }
    writeLine("Starting Orvane Node in DEBUG mode (foreground)...");
    return runNode(false, &*lock);
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "start") return startCommand();
    if (command == "stop") return stopCommand();
    if (command == "status") return statusCommand();
    if (command == "logs") return logsCommand();
    if (command == "debug") return debugCommand();
    showHelp();
    return 0;
}
