// Process control of the daemon: where its PID file and log live (the
// default directory, HOME or "." followed by "/.orvane", whatever config.wpk
// says), reading and writing the PID, and detaching into the background.
// Free functions without state; the PID file's lock is PidLock.h.
#pragma once

#include <string>

#include "daemon/StartReport.h"

namespace DaemonUtils {

extern const std::string PID_FILE_NAME;     // "orvane_node.pid"
extern const std::string DEFAULT_LOG_FILE;  // "orvane_debug.log"

// The value of HOME, or "." when it is unset or empty.
[[nodiscard]] std::string getHomeDir();
// getHomeDir() + "/.orvane"; creates nothing.
[[nodiscard]] std::string getOrvaneDir();
[[nodiscard]] std::string getPidFilePath();
[[nodiscard]] std::string getLogFilePath();

// Creates the default directory (rwxr-xr-x) with any missing parents;
// empty on success, else the reason in one line.
[[nodiscard]] std::string createOrvaneDir();

// True when pid is above 0 and a process with that id exists.
[[nodiscard]] bool isProcessRunning(int pid);

// Rewrites the PID file with the number in decimal; a file that cannot be
// opened is left alone without a report.
void writePid(int pid);

// The first integer in the PID file; 0 when the file cannot be opened or
// does not begin with a number.
[[nodiscard]] int readPid();

// Turns the caller into a detached background process (fork, setsid, fork)
// with /dev/null as standard input and the daemon log as standard output and
// error; returns only in that process, with the report the calling command
// waits for: that process runs its main loop, or why it failed (the command
// prints the reason and ends with status 1). A directory or log that cannot
// be made is reported from here and the process ends. The PID file is the
// caller's to write once it holds the lock.
[[nodiscard]] StartReport daemonize();

}  // namespace DaemonUtils
