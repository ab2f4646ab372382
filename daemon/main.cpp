// The OrvaneNode command: one command word runs the node in the background
// ("start") or the foreground ("debug"), stops it, reports on it or follows
// its log. Background and foreground runs find each other through the locked
// PID file in the default directory.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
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

int startCommand() {
    if (const int pid = DaemonUtils::runningPid(); pid > 0) {
        writeLine("[OK] Orvane Node is already running (PID " + std::to_string(pid) + ").");
        return 0;
    }
    writeLine("Starting Orvane Node in background...");
    DaemonUtils::daemonize();
    // Two starts at once both get here; the lock lets one daemon through.
    const std::optional<DaemonUtils::PidLock> lock = DaemonUtils::PidLock::acquire();
    if (!lock) {
        writeLine("[FAIL] Orvane Node is already running (PID " + std::to_string(DaemonUtils::runningPid()) + ").");
        return 1;
    }
    return runNode(true);
}

// Two seconds, resumed for the time that remains when a signal interrupts it.
void waitTwoSeconds() {
    timespec remaining{2, 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int stopCommand() {
    const int pid = DaemonUtils::runningPid();
    if (pid <= 0) {
        writeLine("[FAIL] Node is not running.");
        return 0;
    }
    writeLine("Stopping Orvane Node (PID " + std::to_string(pid) + ")...");
    kill(pid, SIGTERM);
    waitTwoSeconds();
    if (DaemonUtils::runningPid() == pid) {
        writeLine("Stop signal sent. Node may take a moment to shutdown.");
    } else {
        writeLine("[OK] Node stopped successfully.");
        DaemonUtils::removeUnlockedPidFile();
    }
    return 0;
}

int statusCommand() {
    if (const int pid = DaemonUtils::runningPid(); pid > 0) {
        writeLine("[OK] Orvane Node is RUNNING (PID " + std::to_string(pid) + ")");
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
    DaemonUtils::createOrvaneDir();
    const std::optional<DaemonUtils::PidLock> lock = DaemonUtils::PidLock::acquire();
    if (!lock) {
        writeLine("[FAIL] Node already running in background (PID " + std::to_string(DaemonUtils::runningPid()) +
                  ").");
        writeLine("  Use './OrvaneNode stop' first.");
        return 1;
    }
    writeLine("Starting Orvane Node in DEBUG mode (foreground)...");
    return runNode(false);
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
