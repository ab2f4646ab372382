#include "daemon/DaemonUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "daemon/StartReport.h"

namespace DaemonUtils {

const std::string PID_FILE_NAME = "orvane_node.pid";
const std::string DEFAULT_LOG_FILE = "orvane_debug.log";

namespace {

// Makes `fd` the descriptor `target` and closes the extra one; an fd that
// could not be opened leaves `target` as it was.
void redirect(int fd, int target) {
    if (fd < 0) return;
    dup2(fd, target);
    if (fd > 2) close(fd);
}

// Forks; the parent leaves through exit (so its buffered output is
// flushed) and only the child returns.
void forkAndLeaveParent() {
    const pid_t child = fork();
    if (child < 0) std::exit(1);
    if (child > 0) std::exit(0);
}

// Forks; the parent waits for the start report of the daemon the child
// becomes and leaves with its status, and only the child returns, holding
// the pipe's write end.
StartReport forkAndAwaitReport() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        std::cout << "[FAIL] Could not start Orvane Node: pipe: " << std::strerror(errno) << std::endl;
        std::exit(1);
    }
    const pid_t child = fork();
    if (child < 0) {
        std::cout << "[FAIL] Could not start Orvane Node: fork: " << std::strerror(errno) << std::endl;
        std::exit(1);
    }
    if (child > 0) {
        close(ends[1]);
        std::exit(awaitStartReport(ends[0], getLogFilePath()));
    }
    close(ends[0]);
    return StartReport(ends[1]);
}

}  // namespace

std::string getHomeDir() {
    const char* home = std::getenv("HOME");
    // An empty HOME is no directory: it would put the node in "/.orvane".
    return home != nullptr && *home != '\0' ? home : ".";
}

std::string getOrvaneDir() { return getHomeDir() + "/.orvane"; }

std::string getPidFilePath() { return getOrvaneDir() + "/" + PID_FILE_NAME; }

std::string getLogFilePath() { return getOrvaneDir() + "/" + DEFAULT_LOG_FILE; }

std::string createOrvaneDir() {
    std::error_code error;
    std::filesystem::create_directories(getOrvaneDir(), error);
    if (error) return "cannot create " + getOrvaneDir() + ": " + error.message();
    return {};
}

bool isProcessRunning(int pid) { return pid > 0 && kill(pid, 0) == 0; }

void writePid(int pid) {
    std::ofstream file(getPidFilePath(), std::ios::trunc);
    if (file) file << pid << std::flush;
}

int readPid() {
    std::ifstream file(getPidFilePath());
    int pid = 0;
    if (!(file >> pid)) return 0;
    return pid;
}

StartReport daemonize() {
    StartReport report = forkAndAwaitReport();
    if (setsid() < 0) {
        report.failed(std::string("setsid: ") + std::strerror(errno));
        std::exit(1);
    }
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    forkAndLeaveParent();

    if (const std::string problem = createOrvaneDir(); !problem.empty()) {
        report.failed(problem);
        std::exit(1);
    }
    redirect(open("/dev/null", O_RDWR), STDIN_FILENO);
    const int log = open(getLogFilePath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0) {
        // Without its log the daemon could not say why it ends; it does not run.
        report.failed("cannot open the log " + getLogFilePath() + ": " + std::strerror(errno));
        std::exit(1);
    }
    dup2(log, STDOUT_FILENO);
    redirect(log, STDERR_FILENO);
    return report;
}

}  // namespace DaemonUtils
