#include "daemon/RunNode.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "chain/Node.h"
#include "common/HomePath.h"
#include "consensus/DebugLog.h"
#include "daemon/DaemonUtils.h"
#include "daemon/LogStreams.h"
#include "daemon/PidLock.h"
#include "daemon/StartReport.h"
#include "net/OrvaneNode.h"
#include "net/peers/PeerDiscovery.h"

std::atomic<bool> running{true};
Node* globalNode = nullptr;
OrvaneNode* globalNet = nullptr;

// A signal may arrive while any code runs; only a lock-free store is safe there.
static_assert(std::atomic<bool>::is_always_lock_free);

void handleSignal(int /*signal*/) { running.store(false); }

namespace {

// Set by SIGHUP in a background run; the main loop reopens the log.
std::atomic<bool> reopenLogRequested{false};

void handleHangUp(int /*signal*/) { reopenLogRequested.store(true); }

constexpr int kListenPort = 9999;
// 1000 LevelDB table files and 125 sockets do not fit Debian's default 1024.
constexpr rlim_t kOpenFileLimit = 65536;

// One line in one write: other threads log to the same terminal or file,
// and a line must never be split by theirs. What others left in the buffer
// goes out first, so the line then fits the empty buffer whole.
void writeLine(const std::string& text) {
    std::cout.flush();
    const std::string line = text + '\n';
    std::cout.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cout.flush();
}

void writeBanner() {
    const std::string rule(44, '=');
    writeLine(rule);
    writeLine("   Orvane Node Daemon (Headless) v1 Beta   ");
    writeLine(rule);
}

// A background run takes SIGHUP as the request to reopen its log, the
// usual way of rotating a log file: move the file away, send SIGHUP, and
// the daemon writes into a new one under the old name.
void installHangUpHandler() {
    struct sigaction hangUp{};
    hangUp.sa_handler = handleHangUp;
    sigemptyset(&hangUp.sa_mask);
    hangUp.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &hangUp, nullptr);
}

void reopenLogIfRequested() {
    if (!reopenLogRequested.exchange(false)) return;
    const std::string path = DaemonUtils::getLogFilePath();
    if (const std::string problem = DaemonUtils::reopenLogOnStandardStreams(path); !problem.empty()) {
        std::cerr << "[ERROR Daemon] Log not reopened on SIGHUP: " << problem << std::endl;
        return;
    }
    std::cerr << "[INFO Daemon] Log reopened on SIGHUP: " << path << std::endl;
}

void installSignalHandlers() {
    struct sigaction stop{};
    stop.sa_handler = handleSignal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    // A write to a closed peer socket then fails with an error instead of ending the process.
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

// Keeps SIGINT, SIGTERM and SIGHUP away from every thread but the main one: the
// threads started while it is in force inherit the blocked mask, and the
// main thread takes the signals once it unblocks them before its loop. A
// signal sent during the start-up waits until then.
class StopSignalsToMainThread {
public:
    StopSignalsToMainThread() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        // SIGHUP too: its handler only sets a flag for the main loop, and no
        // worker's blocking call should be cut short by it.
        sigaddset(&signals_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    }
    ~StopSignalsToMainThread() { deliverHere(); }
    StopSignalsToMainThread(const StopSignalsToMainThread&) = delete;
    StopSignalsToMainThread& operator=(const StopSignalsToMainThread&) = delete;

    void deliverHere() { pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr); }

private:
    sigset_t signals_{};
};

// Raises the soft open-file limit to the hard one, at most 65536; never lowers it.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kOpenFileLimit : std::min(limit.rlim_max, kOpenFileLimit);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::cerr << "[WARN Daemon] Could not raise the open-file limit to " << wanted << ": " << std::strerror(errno)
                  << std::endl;
    }
}

// One second, resumed for the time that remains when a signal interrupts it,
// unless the signal was a stop: the stop then begins at once, and a start
// issued meanwhile finds the node stopping rather than running.
void sleepOneSecond() {
    timespec remaining{1, 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR && running.load()) {
    }
}

// The peer-discovery and port-mapping threads beside the network node, and
// the network's stop. Whether runNode leaves by its loop or by an exception,
// they end in the fixed order before the network node and the chain state
// are destroyed: discovery joined, the network node stopped, then the port
// mapping joined (an attempt still waiting for the gateway ends on its own).
class NetworkThreads {
public:
    explicit NetworkThreads(OrvaneNode& net) : net_(net) {}
    ~NetworkThreads() { stop(); }
    NetworkThreads(const NetworkThreads&) = delete;
    NetworkThreads& operator=(const NetworkThreads&) = delete;

    void startDiscovery() {
        discovery_ = std::thread([ended = std::move(discoveryEnded_)]() mutable {
            peerDiscoveryLoop(running, globalNode, globalNet);
            ended.set_value();
        });
    }

    void startPortMapping() {
        portMapping_ = std::thread([&net = net_] { net.mapPort(); });
    }

    void stop() noexcept {
        if (stopped_) return;
        stopped_ = true;
        running.store(false);  // an exception may have ended the start-up with the flag still set
        joinDiscovery();
        try {
            net_.stop();
        } catch (const std::exception& error) {
            std::cerr << "[ERROR Daemon] Network stop failed: " << error.what() << std::endl;
        }
        if (portMapping_.joinable()) portMapping_.join();
    }

private:
    // Discovery may be blocked in a dial of a silent address for the dial's
    // whole time-out; its socket is cut first, and again until the thread
    // has ended, for a dial that began just after a cut.
    void joinDiscovery() {
        if (!discovery_.joinable()) return;
        do {
            net_.interruptOutboundRequests();
        } while (discoveryDone_.wait_for(kDialCutInterval) != std::future_status::ready);
        discovery_.join();
    }

    static constexpr std::chrono::milliseconds kDialCutInterval{100};

    OrvaneNode& net_;
    std::promise<void> discoveryEnded_;
    std::future<void> discoveryDone_ = discoveryEnded_.get_future();
    std::thread discovery_;
    std::thread portMapping_;
    bool stopped_ = false;
};

}  // namespace

int runNode(bool daemonMode, DaemonUtils::PidLock* pidLock, DaemonUtils::StartReport* report) {
    const bool foreground = !daemonMode;
    DaemonUtils::installUnfailingStandardStreams();
    if (foreground) writeBanner();
    installSignalHandlers();
    if (daemonMode) installHangUpHandler();
    StopSignalsToMainThread stopSignals;
    raiseOpenFileLimit();

    try {
        // A configured data directory that cannot be used ends the start
        // here, in one line, before any part of the node reads it.
        if (const std::string problem = orvane::dataDirectoryProblem(); !problem.empty()) {
            std::cerr << "[FATAL] " << problem << std::endl;
            if (report != nullptr) report->failed(problem);
            return 1;
        }
        DebugLog::getInstance();
        Node node;
        OrvaneNode net(kListenPort, node, OrvaneNode::FULL_NODE);
        globalNode = &node;
        globalNet = &net;
        node.setNetworkNode(&net);
        NetworkThreads threads(net);

        if (foreground) writeLine("[INFO] Starting network listener on port " + std::to_string(kListenPort) + "...");
        net.startListening({});
        threads.startDiscovery();
        threads.startPortMapping();
        if (foreground) writeLine("[INFO] Node is running. Press Ctrl+C to stop.");

        stopSignals.deliverHere();
        if (report != nullptr) report->running();
        while (running.load()) {
            sleepOneSecond();
            reopenLogIfRequested();
        }
        if (pidLock != nullptr) pidLock->markStopping();
        threads.stop();
    } catch (const std::exception& error) {
        std::cerr << "[FATAL] Start-up exception: " << error.what() << std::endl;
        if (report != nullptr) report->failed(error.what());
        return 1;
    }

    if (pidLock != nullptr) pidLock->removeFile();
    if (foreground) writeLine("[INFO] Orvane Node stopped gracefully.");
    return 0;
}
