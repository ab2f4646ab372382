// The body of the daemon: runNode builds the chain state and the network
// node, starts the listeners, peer discovery and the port mapping, sleeps
// until a stop signal clears `running`, and takes everything down in a fixed
// order. The three process-wide variables below are the only state the
// daemon shares; the peer-discovery thread reads them.
#pragma once

#include <atomic>

class Node;
class OrvaneNode;

namespace DaemonUtils {
class PidLock;
class StartReport;
}

// Cleared by SIGINT or SIGTERM (handleSignal); read by the main loop and peer discovery.
extern std::atomic<bool> running;
// Set once by runNode right after construction and valid until the
// peer-discovery thread, their only reader, has been joined.
extern Node* globalNode;
extern OrvaneNode* globalNet;

// The signal handler of SIGINT and SIGTERM: one lock-free store into `running`.
void handleSignal(int signal);

// Runs the node until a stop signal; 0 after an orderly stop, 1 when the
// start-up failed ("[FATAL] Start-up exception: " on stderr). daemonMode
// only silences the banner and the "[INFO]" lines of a background run.
// `pidLock`, the caller's hold on the PID file (may be null), is marked
// stopping as soon as the stop begins, and its file removed once the stop
// is complete; after a failed start-up the file stays. `report` (may be
// null), the background start's report to the waiting command, is told
// once the main loop runs, or the reason the start-up failed. A background
// run reopens its log (standard output and error) on SIGHUP, and in every
// run a failed write to them loses that write only.
[[nodiscard]] int runNode(bool daemonMode, DaemonUtils::PidLock* pidLock = nullptr,
                          DaemonUtils::StartReport* report = nullptr);
