#include "net/peers/PeerDiscovery.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "chain/Node.h"
#include "net/AddressBook.h"
#include "net/AddressClass.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/peers/SeedManager.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kSeedThreshold = 5;
constexpr size_t kUrgentBelow = 3;
constexpr size_t kWantedPeers = 12;
constexpr size_t kAttemptsPerCycle = 12;
constexpr size_t kDialsInFlight = 4;
constexpr int kDialPort = 9999;
constexpr milliseconds kAttemptPause{100};
constexpr seconds kUnsetWait{5};
constexpr seconds kFastWait{10};
constexpr seconds kSlowWait{30};
constexpr seconds kWaitStep{1};

// The host of a peer string: a bracketed IPv6 key gives the text in the
// brackets, a bare IPv6 address (two or more colons) itself, anything else
// the text before its last colon.
std::string peerHostOf(const std::string& peer) {
    if (!peer.empty() && peer.front() == '[') {
        const size_t close = peer.find(']');
        return close == std::string::npos ? std::string() : peer.substr(1, close - 1);
    }
    const size_t first = peer.find(':');
    if (first == std::string::npos) return peer;
    if (peer.find(':', first + 1) != std::string::npos) return peer;
    return peer.substr(0, peer.rfind(':'));
}

class DiscoveryCycle {
public:
    DiscoveryCycle(const std::atomic<bool>& running, Node& node, OrvaneNode& net, const DiscoveryHooks& hooks)
        : running_(running), node_(node), net_(net), book_(net.addressBook), hooks_(hooks) {}

    void run() {
        std::vector<std::string> connectedHosts;
        for (const std::string& peer : net_.getConnectedPeers()) connectedHosts.push_back(peerHostOf(peer));
        std::set<std::string> known = book_.addHandshakePeers(connectedHosts);
        if (known.size() < kSeedThreshold) {
            std::vector<std::string> seedHosts;
            for (const std::string& seed : seeds()) seedHosts.push_back(peerHostOf(seed));
            known = book_.addSeeds(seedHosts);
        }
        const size_t connected = net_.getConnectedPeers().size();
        if (connected < kUrgentBelow) {
            netLog("[PEER DISCOVERY] URGENT: Only " + std::to_string(connected) + " peers connected (need " +
                   std::to_string(kWantedPeers) + "). Using fast reconnection cycle (" +
                   std::to_string(kFastWait.count()) + "s)...");
        }
        if (connected < kWantedPeers) dialSome(book_.dialOrder(known, now()));
    }

private:
    std::vector<std::string> seeds() const {
        return hooks_.seeds ? hooks_.seeds() : SeedManager::pingAndValidateSeeds(net_.ownAddresses);
    }

    // Dials up to 12 addresses in the book's dial order, up to 4 at once
    // (never more than the peers still wanted), so that silent addresses
    // cost the time-out of one dial together, not one after another. Each
    // dial is noted, so that an address that does not answer waits out its
    // back-off.
    void dialSome(const std::vector<std::string>& order) {
        size_t attempts = 0;
        size_t next = 0;
        while (attempts < kAttemptsPerCycle && running_.load()) {
            const size_t connected = net_.getConnectedPeers().size();
            if (connected >= kWantedPeers) return;
            const size_t room = std::min({kDialsInFlight, kAttemptsPerCycle - attempts, kWantedPeers - connected});
            std::vector<std::string> wave;
            for (; next < order.size() && wave.size() < room; ++next) {
                const std::string& address = order[next];
                if (net_.isConnectedTo(address) || node_.isBanned(address)) continue;
                // The book may hold this node's own or a loopback address; a
                // dial of it would only reach the node itself.
                if (undialableReason(address, net_.ownAddresses)) continue;
                wave.push_back(address);
            }
            if (wave.empty()) return;
            dialTogether(wave);
            // A dial that a stop cut short says nothing about the address.
            if (!running_.load()) return;
            for (const std::string& address : wave) {
                book_.noteDialled(address, net_.isConnectedTo(address), !net_.getConnectedPeers().empty(), now());
            }
            attempts += wave.size();
            sleepFor(kAttemptPause);
        }
    }

    // Dials every address of `wave` on a thread of its own and waits for
    // all; the first exception of a dial is passed on once all are done.
    void dialTogether(const std::vector<std::string>& wave) {
        std::mutex failureMutex;
        std::exception_ptr failure;
        {
            std::vector<std::jthread> dials;
            dials.reserve(wave.size());
            for (const std::string& address : wave) {
                dials.emplace_back([this, &address, &failureMutex, &failure] {
                    try {
                        if (hooks_.dial) {
                            hooks_.dial(address, kDialPort);
                        } else {
                            net_.connectToPeer(address, kDialPort, OrvaneNode::kDiscoveryConnectTimeout);
                        }
                    } catch (...) {
                        const std::lock_guard lock(failureMutex);
                        if (!failure) failure = std::current_exception();
                    }
                });
            }
        }
        if (failure) std::rethrow_exception(failure);
    }

    [[nodiscard]] NetTime now() const { return hooks_.now ? hooks_.now() : netSteadyNow(); }
    void sleepFor(milliseconds duration) const { hooks_.sleep ? hooks_.sleep(duration) : netPause(duration); }

    const std::atomic<bool>& running_;
    Node& node_;
    OrvaneNode& net_;
    AddressBook& book_;
    const DiscoveryHooks& hooks_;
};

}  // namespace

void peerDiscoveryLoop(const std::atomic<bool>& running, Node* node, OrvaneNode* net, DiscoveryHooks hooks) {
    const auto now = [&hooks] { return hooks.now ? hooks.now() : netSteadyNow(); };
    const auto sleep = [&hooks](milliseconds duration) { hooks.sleep ? hooks.sleep(duration) : netPause(duration); };
    // Sleeps `total` in steps of a second, leaving as soon as the flag clears.
    const auto wait = [&](milliseconds total) {
        const NetTime until = now() + total;
        while (running.load()) {
            const NetTime current = now();
            if (current >= until) return;
            sleep(std::min<milliseconds>(kWaitStep, std::chrono::ceil<milliseconds>(until - current)));
        }
    };
    while (running.load()) {
        if (node == nullptr || net == nullptr) {
            wait(kUnsetWait);
            continue;
        }
        try {
            DiscoveryCycle(running, *node, *net, hooks).run();
        } catch (...) {
            // One cycle's failure (the address book, the seed probe, the
            // network node) ends that cycle only; the next one tries again.
        }
        wait(net->getConnectedPeers().size() < kUrgentBelow ? kFastWait : kSlowWait);
    }
}
