#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/BanEntry.h"
#include "net/peers/PeerDiscovery.h"
#include "net/peers/PeerStore.h"
#include "support/net_node_fixture.h"
#include "support/node_access.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using orvane::test::markTestVerified;
using orvane::test::registerTestConnection;
using orvane::test::stderrOf;

// Twenty public addresses, distinct for each `list`, that sort before
// every address of the 10/8, 192.0.2/24 and 203.0.113/24 blocks.
std::string lowSortingList(int list) {
    std::string payload;
    for (int i = 1; i <= 20; ++i) payload += "1.0." + std::to_string(list) + "." + std::to_string(i) + "|";
    return payload;
}

struct Dial {
    std::string host;
    int port;
    NetTime at;
};

// The discovery loop on a clock that only its sleeps move. A test ends the
// loop from one of the hooks by clearing `running`.
class DiscoveryTest : public orvane::test::NetNodeTest {
protected:
    DiscoveryHooks hooks() {
        DiscoveryHooks h;
        h.now = [this] { return clock; };
        h.sleep = [this](milliseconds step) {
            sleeps.push_back(step);
            clock += step;
            if (onSleep) onSleep();
        };
        // Dials of one wave run on threads of their own: one at a time here.
        h.dial = [this](const std::string& host, int port) {
            const std::lock_guard lock(dialMutex);
            dials.push_back({host, port, clock});
            if (onDial) onDial();
        };
        h.seeds = [this] {
            cycleStarts.push_back(clock);
            if (onSeeds) onSeeds();
            return seedAnswer;
        };
        return h;
    }

    // Runs the loop on this thread; returns what it wrote to stderr.
    std::string runLoop() {
        inLoop = true;
        std::string log = stderrOf([&] { peerDiscoveryLoop(running, chain.get(), net.get(), hooks()); });
        inLoop = false;
        return log;
    }

    void connectVerified(const std::string& key) {
        ASSERT_TRUE(registerTestConnection(*net, key, nextSocket++, false));
        markTestVerified(*net, key);
    }

    void saveBook(const std::set<std::string>& peers) {
        (void)stderrOf([&] { PeerStore::savePeers(peers); });
    }
    std::set<std::string> loadBook() {
        std::set<std::string> peers;
        (void)stderrOf([&] { peers = PeerStore::loadPeers(); });
        return peers;
    }

    // Runs the loop until the clock has moved `duration` on.
    void runFor(std::chrono::seconds duration) {
        const NetTime end = clock + duration;
        const std::function<void()> inner = onSleep;
        onSleep = [this, end, inner] {
            if (inner) inner();
            if (clock >= end) running.store(false);
        };
        (void)runLoop();
    }

    // A PEER_LIST from the peer `key` (within the loop, whose output is
    // already captured, or outside it).
    void announce(const std::string& key, const std::string& payload) {
        if (inLoop) {
            net->handlePeerList(key, payload);
        } else {
            (void)stderrOf([&] { net->handlePeerList(key, payload); });
        }
    }

    // The hosts of dials [from, to).
    [[nodiscard]] std::set<std::string> dialledHosts(size_t from, size_t to) const {
        std::set<std::string> hosts;
        for (size_t i = from; i < std::min(to, dials.size()); ++i) hosts.insert(dials[i].host);
        return hosts;
    }

    // A new network node on the same chain state and HOME, as after a restart.
    void restartNetwork() {
        (void)stderrOf([&] {
            net.reset();
            net = std::make_unique<OrvaneNode>(9999, *chain, OrvaneNode::FULL_NODE);
            net->stopBestPeerBroadcastSystem();
        });
        running.store(true);
        dials.clear();
        sleeps.clear();
    }

    [[nodiscard]] std::map<std::string, int> dialCounts() const {
        std::map<std::string, int> counts;
        for (const Dial& d : dials) ++counts[d.host];
        return counts;
    }

    std::atomic<bool> running{true};
    NetTime clock = NetTime{} + 1000h;
    std::vector<milliseconds> sleeps;
    std::mutex dialMutex;
    std::vector<Dial> dials;  // dialMutex while the loop runs
    std::vector<NetTime> cycleStarts;  // seed probes, made each cycle while the book is small
    std::vector<std::string> seedAnswer;
    std::function<void()> onSleep, onDial, onSeeds;
    int nextSocket = 500000;
    bool inLoop = false;
};

TEST_F(DiscoveryTest, AnEmptyWorldGivesTheUrgentLineNoDialAnEmptyBookAndTenSecondCycles) {
    onSeeds = [this] {
        if (cycleStarts.size() == 2) running.store(false);
    };
    const std::string log = runLoop();
    ASSERT_EQ(cycleStarts.size(), 2u);
    EXPECT_EQ(cycleStarts[1] - cycleStarts[0], 10s);
    EXPECT_EQ(sleeps, std::vector<milliseconds>(10, 1s));
    EXPECT_TRUE(dials.empty());
    EXPECT_NE(log.find("[PEER DISCOVERY] URGENT: Only 0 peers connected (need 12). Using fast reconnection cycle (10s)...\n"),
              std::string::npos)
        << log;
    // Nothing was learned, so nothing was written.
    EXPECT_EQ(log.find("[INFO PeerStore] Saved"), std::string::npos) << log;
    EXPECT_TRUE(loadBook().empty());
}

TEST_F(DiscoveryTest, DialsGoOutFourAtATimeAHundredMillisecondsApartInDialOrderPastTheSkips) {
    std::set<std::string> book;
    for (int i = 10; i < 20; ++i) book.insert("203.0.113." + std::to_string(i));
    // Addresses that sort before the dialable ones and must be skipped
    // without using an attempt.
    book.insert("127.0.0.11");      // loopback: this node itself
    book.insert("0.0.0.0");         // unspecified: this node itself
    book.insert("198.51.100.1");    // the node's own external address
    book.insert("198.51.100.2");    // already connected, not verified
    book.insert("198.51.100.3");    // banned
    book.insert("::ffff:127.0.0.1");
    saveBook(book);
    ASSERT_TRUE(net->ownAddresses.setExternalAddress("198.51.100.1"));
    ASSERT_TRUE(registerTestConnection(*net, "198.51.100.2:40000", nextSocket++, true));
    (void)stderrOf([&] { chain->banIp("198.51.100.3", BanSeverity::MEDIUM, "test"); });
    onSleep = [this] {
        if (sleeps.size() == 3) running.store(false);
    };
    (void)runLoop();

    // All ten in one cycle, in waves of four, three and three... of at most four, 100 ms apart.
    ASSERT_EQ(dials.size(), 10u);
    const std::vector<std::set<std::string>> waves = {
        {"203.0.113.10", "203.0.113.11", "203.0.113.12", "203.0.113.13"},
        {"203.0.113.14", "203.0.113.15", "203.0.113.16", "203.0.113.17"},
        {"203.0.113.18", "203.0.113.19"},
    };
    size_t first = 0;
    for (size_t w = 0; w < waves.size(); ++w) {
        EXPECT_EQ(dialledHosts(first, first + waves[w].size()), waves[w]) << "wave " << w;
        for (size_t i = first; i < first + waves[w].size(); ++i) {
            EXPECT_EQ(dials[i].port, 9999);
            EXPECT_EQ(dials[i].at - dials.front().at, w * 100ms);
        }
        first += waves[w].size();
    }
    EXPECT_EQ(sleeps.front(), 100ms);
}

// Silent addresses hold their dials at the same time: a wave of four is in
// flight together, so that k silent addresses cost a new node the time-out
// of k/4 dials, not of k.
TEST_F(DiscoveryTest, DialsOfOneWaveAreInFlightTogether) {
    std::set<std::string> book;
    for (int i = 1; i <= 8; ++i) book.insert("203.0.113." + std::to_string(i));
    saveBook(book);
    std::mutex mutex;
    std::condition_variable changed;
    int inFlight = 0;
    int mostInFlight = 0;
    DiscoveryHooks h = hooks();
    h.dial = [&](const std::string& host, int port) {
        std::unique_lock lock(mutex);
        dials.push_back({host, port, clock});
        mostInFlight = std::max(mostInFlight, ++inFlight);
        changed.notify_all();
        // A silent address: held until four dials are in flight, or for a while.
        (void)changed.wait_for(lock, 2s, [&] { return inFlight >= 4 || mostInFlight >= 4; });
        --inFlight;
    };
    h.sleep = [this](milliseconds step) {
        clock += step;
        running.store(false);
    };
    (void)stderrOf([&] { peerDiscoveryLoop(running, chain.get(), net.get(), h); });
    EXPECT_EQ(mostInFlight, 4);
    EXPECT_EQ(dials.size(), 4u) << "one wave before the stop";
}
TEST_F(DiscoveryTest, TwelveConnectedPeersMeanNoAttemptAndThirtySecondCycles) {
    for (int i = 1; i <= 12; ++i) connectVerified("192.0.2." + std::to_string(i) + ":9999");
    std::set<std::string> book;
    for (int i = 10; i < 20; ++i) book.insert("203.0.113." + std::to_string(i));
    saveBook(book);
    // The book is large, so the seeds are not asked; the saves count the cycles.
    onSleep = [&] {
        if (sleeps.size() == 30) running.store(false);
    };
    const std::string log = runLoop();
    EXPECT_TRUE(dials.empty());
    EXPECT_EQ(sleeps, std::vector<milliseconds>(30, 1s));
    EXPECT_EQ(log.find("URGENT"), std::string::npos);
    EXPECT_TRUE(cycleStarts.empty());
    EXPECT_EQ(log.find("Saved"), log.rfind("Saved")) << "one cycle in 30 s";
    // The connected peers' hosts joined the book.
    EXPECT_TRUE(loadBook().contains("192.0.2.12"));
}

TEST_F(DiscoveryTest, APeerCompletingDuringTheCycleStopsTheAttemptsAtTwelve) {
    for (int i = 1; i <= 11; ++i) connectVerified("192.0.2." + std::to_string(i) + ":9999");
    std::set<std::string> book;
    for (int i = 10; i < 20; ++i) book.insert("203.0.113." + std::to_string(i));
    saveBook(book);
    onDial = [this] { connectVerified(dials.back().host + ":9999"); };
    onSleep = [this] {
        if (sleeps.size() > 1) running.store(false);
    };
    (void)runLoop();
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].host, "203.0.113.10");
}

TEST_F(DiscoveryTest, FewKnownAddressesBringInTheSeedsAndConnectedHostsBare) {
    connectVerified("[2001:db8::5]:9999");
    seedAnswer = {"203.0.113.77", "2001:db8::99"};
    onSeeds = [this] {
        if (cycleStarts.size() == 2) running.store(false);
    };
    (void)runLoop();
    EXPECT_EQ(loadBook(), (std::set<std::string>{"2001:db8::5", "2001:db8::99", "203.0.113.77"}));
    // Both seeds were dialled; the connected peer was not.
    std::set<std::string> dialled;
    for (const Dial& d : dials) dialled.insert(d.host);
    EXPECT_EQ(dialled, (std::set<std::string>{"2001:db8::99", "203.0.113.77"}));
}

TEST_F(DiscoveryTest, ClearingTheFlagDuringTheLongWaitEndsTheLoopWithinASecond) {
    for (int i = 1; i <= 12; ++i) connectVerified("192.0.2." + std::to_string(i) + ":9999");
    NetTime cleared{};
    onSleep = [&] {
        if (sleeps.size() == 7) {
            clock += 400ms;  // the flag clears partway through a step
            cleared = clock;
            running.store(false);
        }
    };
    (void)runLoop();
    ASSERT_EQ(sleeps.size(), 7u);
    EXPECT_LE(clock - cleared, 1s);
}

TEST_F(DiscoveryTest, AFailingCycleIsDroppedAndTheNextOneRuns) {
    saveBook({"203.0.113.1", "203.0.113.2"});
    onDial = [this] {
        if (dials.size() == 1) throw std::runtime_error("dial failed");
    };
    onSeeds = [this] {
        if (cycleStarts.size() == 2) running.store(false);
    };
    seedAnswer = {"203.0.113.50"};
    (void)runLoop();
    // The first cycle saved the seed and ended at its first dial; the second ran.
    ASSERT_EQ(cycleStarts.size(), 2u);
    EXPECT_EQ(cycleStarts[1] - cycleStarts[0], 10s);
    EXPECT_EQ(loadBook(), (std::set<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.50"}));
}

// One source floods the book with addresses that sort before every real
// peer, as fast as its rate budget allows: the real peers stay, the source
// adds no more than its allowance, and the dialler reaches every address of
// the book before it tries any address a second time.
TEST_F(DiscoveryTest, HostileListsFromOneSourceNeitherPushOutTheRealPeersNorPinTheDialler) {
    const std::set<std::string> real = {"203.0.113.1", "203.0.113.2", "203.0.113.3"};
    saveBook(real);
    for (int list = 0; list < 52; ++list) announce("192.0.2.66:40000", lowSortingList(list));
    const std::set<std::string> book = loadBook();
    for (const std::string& peer : real) EXPECT_TRUE(book.contains(peer)) << peer;
    EXPECT_LE(book.size(), real.size() + AddressBook::kNewAddressesPerSource);

    // The real peers answer; the announced addresses are silent.
    onDial = [&, this] {
        if (real.contains(dials.back().host)) connectVerified(dials.back().host + ":9999");
    };
    runFor(5min);
    ASSERT_GE(dials.size(), book.size());
    std::set<std::string> firstRound;
    for (size_t i = 0; i < book.size(); ++i) firstRound.insert(dials[i].host);
    EXPECT_EQ(firstRound, book) << "every address once before any address twice";
}

// Many sources together can fill the book, yet an address that has never
// failed is not pushed out by announced ones, and a peer that completed a
// handshake finds room ahead of them.
TEST_F(DiscoveryTest, AFullBookKeepsItsUntriedPeersAndMakesRoomForAHandshakePeer) {
    const std::set<std::string> real = {"203.0.113.1", "203.0.113.2", "203.0.113.3"};
    saveBook(real);
    for (int source = 0; source < 60; ++source) {
        announce("100." + std::to_string(source + 1) + ".0.1:40000", lowSortingList(source));
    }
    std::set<std::string> book = loadBook();
    EXPECT_EQ(book.size(), PeerStore::kMaxPeers);
    for (const std::string& peer : real) EXPECT_TRUE(book.contains(peer)) << peer;

    connectVerified("203.0.113.200:9999");  // sorts after every announced address
    onSleep = [this] { running.store(false); };
    (void)runLoop();
    book = loadBook();
    EXPECT_EQ(book.size(), PeerStore::kMaxPeers);
    EXPECT_TRUE(book.contains("203.0.113.200"));
    for (const std::string& peer : real) EXPECT_TRUE(book.contains(peer)) << peer;
}

// Sixty sources, each in a network group of its own, announce twenty silent
// addresses each that sort before every real peer. What the node learned of
// the real peer, that it completed a handshake, survives a restart: it is
// the first address the new process dials, not one 1,200 dials later.
TEST_F(DiscoveryTest, AfterARestartThePeerThatCompletedAHandshakeIsDialledFirst) {
    const std::string good = "203.0.113.9";
    connectVerified(good + ":9999");
    for (int source = 0; source < 60; ++source) {
        announce("100." + std::to_string(source + 1) + ".0.1:40000", lowSortingList(source));
    }
    onSleep = [this] { running.store(false); };
    (void)runLoop();  // one cycle records the handshake peer
    orvane::test::unregisterTestConnection(*net, good + ":9999");

    restartNetwork();
    onSleep = [this] { running.store(false); };
    (void)runLoop();
    ASSERT_FALSE(dials.empty());
    EXPECT_TRUE(dialledHosts(0, 4).contains(good)) << "first wave: " << ::testing::PrintToString(dialledHosts(0, 4));
    EXPECT_EQ(net->addressBook.dialOrder(loadBook(), clock + 24h).front(), good);
}

// A new node whose book names four silent addresses before its one live
// peer, in another network group: the live peer is dialled in the first
// cycle, the silent ones are tried again only after a back-off, and
// addresses that keep failing (an announced one, and a peer that completed a
// handshake and then left) leave the book.
TEST_F(DiscoveryTest, SilentAddressesDoNotDelayALivePeerAndLeaveTheBookOnceTheyKeepFailing) {
    const std::vector<std::string> silent = {"10.1.0.1", "10.1.0.2", "10.1.0.3", "10.1.0.4"};
    const std::string live = "10.77.3.1";
    const std::string departed = "10.88.0.1";
    std::set<std::string> book(silent.begin(), silent.end());
    book.insert(live);
    book.insert(departed);
    saveBook(book);
    connectVerified(departed + ":9999");
    onDial = [&, this] {
        if (dials.back().host == live) connectVerified(live + ":9999");
    };
    bool departedLeft = false;
    onSleep = [&, this] {
        if (!departedLeft && sleeps.size() == 5) {
            orvane::test::unregisterTestConnection(*net, departed + ":9999");
            departedLeft = true;
        }
    };
    runFor(8h);

    ASSERT_GE(dials.size(), 5u);
    EXPECT_TRUE(dialledHosts(0, 4).contains(live)) << "the first wave takes each address group in turn";
    EXPECT_EQ(dialledHosts(0, 5), (std::set<std::string>{silent[0], silent[1], silent[2], silent[3], live}));
    const std::map<std::string, int> counts = dialCounts();
    EXPECT_EQ(counts.at(live), 1);
    for (const std::string& address : silent) EXPECT_LE(counts.at(address), AddressBook::kFailuresBeforeDrop) << address;
    EXPECT_LE(counts.at(departed), AddressBook::kFailuresBeforeDropOfHandshakePeer);
    EXPECT_EQ(loadBook(), std::set<std::string>{live});
}

// A stop cuts a dial short; that is no failure of the address, even when it
// would have been the one that drops it from the book.
TEST_F(DiscoveryTest, ADialCutShortByTheStopCountsNoFailure) {
    saveBook({"203.0.113.1"});
    onDial = [this] {
        if (dials.size() == static_cast<size_t>(AddressBook::kFailuresBeforeDrop)) running.store(false);
    };
    (void)runLoop();
    ASSERT_EQ(dials.size(), static_cast<size_t>(AddressBook::kFailuresBeforeDrop));
    EXPECT_EQ(loadBook(), std::set<std::string>{"203.0.113.1"});
}

// The dialled peer's PEER_LIST is merged while the cycle dials it; the
// cycle's own changes must not write the older book over it.
TEST_F(DiscoveryTest, APeerListMergedDuringADialSurvivesTheCycle) {
    saveBook({"203.0.113.1"});
    onDial = [this] {
        connectVerified(dials.back().host + ":9999");
        announce(dials.back().host + ":9999", "198.51.100.50|198.51.100.51");
        onSleep = [this] { running.store(false); };
    };
    (void)runLoop();
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(loadBook(), (std::set<std::string>{"198.51.100.50", "198.51.100.51", "203.0.113.1"}));
}

TEST_F(DiscoveryTest, AnUnchangedBookIsNotRewritten) {
    std::set<std::string> book;
    for (int i = 1; i <= 12; ++i) {
        connectVerified("192.0.2." + std::to_string(i) + ":9999");
        book.insert("192.0.2." + std::to_string(i));
    }
    saveBook(book);
    onSleep = [this] {
        if (sleeps.size() == 90) running.store(false);
    };
    const std::string log = runLoop();
    EXPECT_EQ(log.find("[INFO PeerStore] Saved"), std::string::npos) << log;
    EXPECT_EQ(loadBook(), book);
}

TEST_F(DiscoveryTest, WithoutItsObjectsTheLoopWaitsAndEndsOnTheFlag) {
    DiscoveryHooks h = hooks();
    h.sleep = [&](milliseconds step) {
        sleeps.push_back(step);
        clock += step;
        if (sleeps.size() == 12) running.store(false);
    };
    peerDiscoveryLoop(running, nullptr, nullptr, h);
    EXPECT_EQ(sleeps, std::vector<milliseconds>(12, 1s));
    EXPECT_TRUE(dials.empty());
    EXPECT_TRUE(cycleStarts.empty());
}

}  // namespace
