#include "daemon/DaemonUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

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

}  // namespace

std::string getHomeDir() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : ".";
}

std::string getOrvaneDir() { return getHomeDir() + "/.orvane"; }

std::string getPidFilePath() { return getOrvaneDir() + "/" + PID_FILE_NAME; }

std::string getLogFilePath() { return getOrvaneDir() + "/" + DEFAULT_LOG_FILE; }

void createOrvaneDir() { static_cast<void>(mkdir(getOrvaneDir().c_str(), 0755)); }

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

void daemonize() {
    forkAndLeaveParent();
    if (setsid() < 0) std::exit(1);
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    forkAndLeaveParent();

    createOrvaneDir();
    redirect(open("/dev/null", O_RDWR), STDIN_FILENO);
    const int log = open(getLogFilePath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        redirect(log, STDERR_FILENO);
    }
}

}  // namespace DaemonUtils
