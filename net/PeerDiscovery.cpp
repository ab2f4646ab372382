#include "net/PeerDiscovery.h"

#include <set>
#include <vector>

#include "chain/Node.h"
#include "net/AddressBook.h"
#include "net/AddressClass.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"
#include "net/SeedManager.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kSeedThreshold = 5;
constexpr size_t kUrgentBelow = 3;
constexpr size_t kWantedPeers = 12;
constexpr int kAttemptsPerCycle = 4;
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

    // Dials up to 4 addresses in the book's rotation order; each dial is
    // noted, so that an address that does not answer waits out its back-off.
    void dialSome(const std::vector<std::string>& order) {
        int attempts = 0;
        for (const std::string& address : order) {
            if (attempts >= kAttemptsPerCycle || !running_.load()) return;
            if (net_.getConnectedPeers().size() >= kWantedPeers) return;
            if (net_.isConnectedTo(address) || node_.isBanned(address)) continue;
            // The book may hold this node's own or a loopback address; a dial
            // of it would only reach the node itself.
            if (undialableReason(address, net_.ownAddresses)) continue;
            if (hooks_.dial) {
                hooks_.dial(address, kDialPort);
            } else {
                net_.connectToPeer(address, kDialPort);
            }
            // A dial that a stop cut short says nothing about the address.
            if (!running_.load()) return;
            book_.noteDialled(address, net_.isConnectedTo(address), !net_.getConnectedPeers().empty(), now());
            ++attempts;
            sleepFor(kAttemptPause);
        }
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
