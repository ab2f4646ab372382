#include "daemon/RunNode.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "chain/Node.h"
#include "consensus/DebugLog.h"
#include "daemon/DaemonUtils.h"
#include "net/OrvaneNode.h"
#include "net/peers/PeerDiscovery.h"

std::atomic<bool> running{true};
Node* globalNode = nullptr;
OrvaneNode* globalNet = nullptr;

// A signal may arrive while any code runs; only a lock-free store is safe there.
static_assert(std::atomic<bool>::is_always_lock_free);

void handleSignal(int /*signal*/) { running.store(false); }

namespace {

constexpr int kListenPort = 9999;
// 1000 LevelDB table files and 125 sockets do not fit Debian's default 1024.
constexpr rlim_t kOpenFileLimit = 65536;

void writeLine(const std::string& text) { std::cout << text << std::endl; }

void writeBanner() {
    const std::string rule(44, '=');
    writeLine(rule);
    writeLine("   Orvane Node Daemon (Headless) v1 Beta   ");
    writeLine(rule);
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

// Keeps SIGINT and SIGTERM away from every thread but the main one: the
// threads started while it is in force inherit the blocked mask, and the
// main thread takes the signals once it unblocks them before its loop. A
// signal sent during the start-up waits until then.
class StopSignalsToMainThread {
public:
    StopSignalsToMainThread() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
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

// One second, resumed for the time that remains when a signal interrupts it.
void sleepOneSecond() {
    timespec remaining{1, 0};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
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
        discovery_ = std::thread([] { peerDiscoveryLoop(running, globalNode, globalNet); });
    }

    void startPortMapping() {
        portMapping_ = std::thread([&net = net_] { net.mapPort(); });
    }

    void stop() noexcept {
        if (stopped_) return;
        stopped_ = true;
        running.store(false);  // an exception may have ended the start-up with the flag still set
        if (discovery_.joinable()) discovery_.join();
        try {
            net_.stop();
        } catch (const std::exception& error) {
            std::cerr << "[ERROR Daemon] Network stop failed: " << error.what() << std::endl;
        }
        if (portMapping_.joinable()) portMapping_.join();
    }

private:
    OrvaneNode& net_;
    std::thread discovery_;
    std::thread portMapping_;
    bool stopped_ = false;
};

void removeOwnPidFile() {
    if (DaemonUtils::readPid() == static_cast<int>(getpid())) std::remove(DaemonUtils::getPidFilePath().c_str());
}

}  // namespace

int runNode(bool daemonMode) {
    const bool foreground = !daemonMode;
    if (foreground) writeBanner();
    installSignalHandlers();
    StopSignalsToMainThread stopSignals;
    raiseOpenFileLimit();

    try {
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
        while (running.load()) sleepOneSecond();
        threads.stop();
    } catch (const std::exception& error) {
        std::cerr << "[FATAL] Start-up exception: " << error.what() << std::endl;
        return 1;
    }

    removeOwnPidFile();
    if (foreground) writeLine("[INFO] Orvane Node stopped gracefully.");
    return 0;
}
