// The daemon's standard output and error as its log: streams that a failed
// write (a full disk, a log moved to a full file system) leaves usable, so
// one lost line never silences the rest of the run, and the reopening of
// the log file on SIGHUP, the usual signal of log rotation. Used by the
// main thread of the node's process; the streams themselves are as safe
// from several threads as std::cout and std::cerr are.
#pragma once

#include <string>

namespace DaemonUtils {

// Puts std::cout and std::cerr on descriptors 1 and 2 through buffers that
// write each piece at once and never put the stream into a failed state: a
// write the file system refuses loses that piece only. Idempotent.
void installUnfailingStandardStreams();

// Opens `path` for appending (creating it rw-r--r--) and makes it the
// process's standard output and error. Empty on success, else the reason;
// the old descriptors stay then.
[[nodiscard]] std::string reopenLogOnStandardStreams(const std::string& path);

}  // namespace DaemonUtils
