// The daemon's standard streams after a write the disk refused: the line is
// lost, the stream is not, and the lines after it reach the log. A standard
// stream that went into its failed state would stay silent for the rest of
// the run, which is how a full disk once hid a lost block. Each case runs
// in a child process, whose descriptors 1 and 2 it may change freely.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/LogStreams.h"
#include "support/daemon_process.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::daemontest;

// Runs `body` in a child process; its exit status.
template <typename Body>
int inChild(Body&& body) {
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LogStreams, AWriteTheDiskRefusesLosesThatLineOnly) {
    const fs::path home = freshHome();
    const fs::path log = home / "log";
    const int status = inChild([&] {
        DaemonUtils::installUnfailingStandardStreams();
        // The disk is full: /dev/full refuses every write with ENOSPC.
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) < 0 || dup2(full, STDERR_FILENO) < 0) return 2;
        std::cerr << "lost on the full disk" << std::endl;
        std::cout << "lost as well" << std::endl;
        // Room again (the log reopened on a disk with space).
        if (!DaemonUtils::reopenLogOnStandardStreams(log.string()).empty()) return 3;
        std::cerr << "an error line after the full disk" << std::endl;
        std::cout << "an output line after the full disk" << std::endl;
        return std::cerr.good() && std::cout.good() ? 0 : 4;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(log), "an error line after the full disk\nan output line after the full disk\n");
}

TEST(LogStreams, ReopeningALogThatCannotBeOpenedKeepsTheOldOne) {
    const fs::path home = freshHome();
    const fs::path log = home / "log";
    const int status = inChild([&] {
        if (!DaemonUtils::reopenLogOnStandardStreams(log.string()).empty()) return 2;
        const std::string problem = DaemonUtils::reopenLogOnStandardStreams((home / "no" / "such" / "dir").string());
        if (problem.empty()) return 3;
        std::cerr << "still here: " << problem << std::endl;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(readFile(log).starts_with("still here: cannot open ")) << readFile(log);
}

}  // namespace
