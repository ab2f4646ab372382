#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/BanEntry.h"
#include "net/PeerDiscovery.h"
#include "net/PeerStore.h"
#include "support/net_node_fixture.h"
#include "support/node_access.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using orvane::test::markTestVerified;
using orvane::test::registerTestConnection;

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
        h.dial = [this](const std::string& host, int port) {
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

    [[nodiscard]] std::map<std::string, int> dialCounts() const {
        std::map<std::string, int> counts;
        for (const Dial& d : dials) ++counts[d.host];
        return counts;
    }

    std::atomic<bool> running{true};
    NetTime clock = NetTime{} + 1000h;
    std::vector<milliseconds> sleeps;
    std::vector<Dial> dials;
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

TEST_F(DiscoveryTest, FourAttemptsAHundredMillisecondsApartInAscendingOrderPastTheSkips) {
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
    onDial = [this] {
        if (dials.size() == 4) onSleep = [this] { running.store(false); };
    };
    (void)runLoop();

    ASSERT_EQ(dials.size(), 4u);
    for (size_t i = 0; i < dials.size(); ++i) {
        EXPECT_EQ(dials[i].host, "203.0.113." + std::to_string(10 + i));
        EXPECT_EQ(dials[i].port, 9999);
        if (i > 0) {
            EXPECT_EQ(dials[i].at - dials[i - 1].at, 100ms);
        }
    }
    EXPECT_EQ(sleeps.front(), 100ms);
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
        announce("192.0.2." + std::to_string(source + 1) + ":40000", lowSortingList(source));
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

// A new node whose book names four silent addresses before its one live
// peer: the live peer is dialled in the second cycle, the silent ones are
// tried again only after a back-off, and addresses that keep failing (an
// announced one, and a peer that completed a handshake and then left)
// leave the book.
TEST_F(DiscoveryTest, SilentAddressesDelayALivePeerOneCycleAndLeaveTheBookOnceTheyKeepFailing) {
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
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(dials[i].host, silent[i]);
    EXPECT_EQ(dials[4].host, live);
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
