// The address book's memory of its addresses: each source's allowance and
// its period, the place a full book makes for a newcomer, the failures a
// handshake wipes out, and changes from two threads at once.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/NetworkGroup.h"
#include "net/AddressBook.h"
#include "net/peers/PeerStore.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"

namespace {

using namespace std::chrono_literals;
using Book = std::set<std::string>;
using Addresses = std::vector<std::string>;

// `count` addresses of the 10/8 block, distinct for each `block`.
Addresses addressesOf(int block, int count) {
    Addresses addresses;
    for (int i = 0; i < count; ++i) {
        addresses.push_back("10." + std::to_string(block) + "." + std::to_string(i / 250) + "." +
                            std::to_string(i % 250 + 1));
    }
    return addresses;
}

class AddressBookTest : public ::testing::Test {
protected:
    // The book's own lines are kept out of the test's output.
    template <typename Call>
    auto quietly(Call&& call) {
        const orvane::test::StderrCapture quiet;
        auto result = call();
        return result;
    }
    size_t announce(const std::string& source, const Addresses& addresses) {
        return quietly([&] { return book.addAnnounced(source, addresses, clock); });
    }
    Book handshakes(const Addresses& addresses) {
        return quietly([&] { return book.addHandshakePeers(addresses); });
    }
    void dialFailed(const std::string& address, bool reachesOtherPeers = true) {
        (void)quietly([&] {
            book.noteDialled(address, false, reachesOtherPeers, clock);
            return 0;
        });
    }
    Book stored() {
        return quietly([] { return PeerStore::loadPeers(); });
    }

    orvane::test::TemporaryHome home;
    AddressBook book;
    NetTime clock = NetTime{} + 1000h;
};

TEST_F(AddressBookTest, ASourceAddsItsAllowanceAPeriodWithoutTouchingAnotherSource) {
    const Addresses first = addressesOf(1, 30);
    EXPECT_EQ(announce("192.0.2.1", first), AddressBook::kNewAddressesPerSource);
    EXPECT_EQ(announce("192.0.2.1", addressesOf(2, 5)), 0u) << "allowance used up";
    EXPECT_EQ(announce("192.0.2.2", addressesOf(3, 5)), 5u) << "another source has its own";
    // Addresses already in the book cost nothing.
    clock += AddressBook::kSourcePeriod;
    EXPECT_EQ(announce("192.0.2.1", Addresses(first.begin(), first.begin() + 20)), 0u);
    EXPECT_EQ(announce("192.0.2.1", addressesOf(2, 5)), 5u) << "a new period, a new allowance";
    EXPECT_EQ(stored().size(), AddressBook::kNewAddressesPerSource + 10);
}

// A network group is one operator: its hosts together add no more than
// twice what one host may, however many of them send lists.
TEST_F(AddressBookTest, SourcesOfOneNetworkGroupShareAnAllowance) {
    size_t added = 0;
    for (int host = 1; host <= 50; ++host) added += announce("192.0.2." + std::to_string(host), addressesOf(host, 20));
    EXPECT_EQ(added, AddressBook::kNewAddressesPerSourceGroup);
    EXPECT_EQ(announce("192.1.2.1", addressesOf(60, 20)), AddressBook::kNewAddressesPerSource) << "another group";
    const std::string v6Source = "2001:db8:1:2::1";
    added = 0;
    for (int host = 0; host < 10; ++host) {
        added += announce("2001:db8:" + std::to_string(host) + "::1", addressesOf(70 + host, 20));
    }
    EXPECT_EQ(added, AddressBook::kNewAddressesPerSourceGroup) << "an IPv6 /32";
    clock += AddressBook::kSourcePeriod;
    EXPECT_EQ(announce("192.0.2.77", addressesOf(90, 20)), AddressBook::kNewAddressesPerSource) << "a new period";
}

// Fifty sources in groups of their own each announce twenty addresses of
// one range; one more source announces one address elsewhere. New
// addresses are dialled in turn across sources and ranges, so that the
// lone address comes within the first round, not after all the others.
TEST_F(AddressBookTest, NewAddressesAreDialledInTurnAcrossSourcesAndRanges) {
    for (int source = 0; source < 50; ++source) {
        Addresses list;
        for (int i = 1; i <= 20; ++i) list.push_back("1.0." + std::to_string(source) + "." + std::to_string(i));
        ASSERT_EQ(announce("100." + std::to_string(source) + ".0.1", list), 20u);
    }
    ASSERT_EQ(announce("198.51.100.1", {"203.0.113.77"}), 1u);
    const Addresses order = book.dialOrder(stored(), clock);
    ASSERT_EQ(order.size(), 50u * 20 + 1);
    const Addresses firstRound(order.begin(), order.begin() + 51);
    EXPECT_NE(std::find(firstRound.begin(), firstRound.end(), "203.0.113.77"), firstRound.end());
    std::set<std::string> sources;  // the third byte names the source
    for (const std::string& address : firstRound) {
        if (address.starts_with("1.0.")) sources.insert(address.substr(0, address.rfind('.')));
    }
    EXPECT_EQ(sources.size(), 50u) << "one address of each source in the first round";
}

// What the node learned survives a new process: a peer that completed a
// handshake is dialled first, an address whose dials failed last, and a
// damaged line of the memory file costs only that line.
TEST_F(AddressBookTest, WhatTheNodeLearnedSurvivesARestart) {
    Addresses announced;
    for (int i = 1; i <= 30; ++i) announced.push_back("1.0.0." + std::to_string(i));
    ASSERT_EQ(announce("100.1.0.1", Addresses(announced.begin(), announced.begin() + 20)), 20u);
    ASSERT_EQ(announce("100.2.0.1", Addresses(announced.begin() + 20, announced.end())), 10u);
    const std::string good = "203.0.113.9";
    (void)handshakes({good});
    dialFailed(announced[0]);
    dialFailed(announced[0]);

    AddressBook restarted;
    const Addresses order = quietly([&] { return restarted.dialOrder(stored(), clock); });
    ASSERT_EQ(order.size(), 31u);
    EXPECT_EQ(order.front(), good);
    EXPECT_EQ(order.back(), announced[0]);
    // The sources survive too: the two sources' addresses alternate.
    const auto isSecondSource = [&](const std::string& a) {
        return std::find(announced.begin() + 20, announced.end(), a) != announced.end();
    };
    EXPECT_NE(isSecondSource(order[1]), isSecondSource(order[2]));

    // A damaged memory file: its good lines still count.
    const std::string path = (home.path() / "peers.seen").string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "garbage\n" << good << " 1 0 -\n" << announced[5] << " 1 x -\n";
    }
    AddressBook again;
    EXPECT_EQ(quietly([&] { return again.dialOrder(stored(), clock); }).front(), good);
}

TEST_F(AddressBookTest, AFullBookGivesUpAFailedAnnouncedAddressButNeverAHandshakePeer) {
    // A full book: one handshake peer and announced addresses from many sources.
    const std::string peer = "10.0.0.1";
    (void)handshakes({peer});
    for (int source = 0; announce("100." + std::to_string(source) + ".0.1", addressesOf(source + 1, 20)) > 0;) {
        ++source;
    }
    Book full = stored();
    ASSERT_EQ(full.size(), PeerStore::kMaxPeers);

    // No announced address has failed: a newcomer from a list finds no room.
    EXPECT_EQ(announce("198.51.100.1", {"203.0.113.1"}), 0u);
    // The handshake peer fails too, but only the announced address that failed goes.
    const std::string failed = *std::next(full.begin(), 500);
    for (int i = 0; i < 3; ++i) dialFailed(peer);
    dialFailed(failed);
    dialFailed(failed);
    EXPECT_EQ(announce("198.51.100.1", {"203.0.113.1"}), 1u);
    Book now = stored();
    EXPECT_EQ(now.size(), PeerStore::kMaxPeers);
    EXPECT_TRUE(now.contains("203.0.113.1"));
    EXPECT_TRUE(now.contains(peer));
    EXPECT_FALSE(now.contains(failed));
}

TEST_F(AddressBookTest, AHandshakeWipesOutEarlierFailures) {
    const std::string address = "203.0.113.7";
    ASSERT_EQ(announce("192.0.2.1", {address}), 1u);
    for (int i = 1; i < AddressBook::kFailuresBeforeDrop; ++i) dialFailed(address);
    (void)handshakes({address});
    for (int i = 1; i < AddressBook::kFailuresBeforeDropOfHandshakePeer; ++i) dialFailed(address);
    EXPECT_TRUE(stored().contains(address));
    dialFailed(address);
    EXPECT_FALSE(stored().contains(address));
}

// Every dial fails while the node reaches no peer at all (its own link is
// down, say): the addresses back off but stay, and go only once the node is
// seen to reach others while they stay silent.
TEST_F(AddressBookTest, AnOfflineNodeKeepsItsBookHoweverOftenItsDialsFail) {
    const Addresses all = {"203.0.113.1", "203.0.113.2"};
    ASSERT_EQ(announce("192.0.2.1", all), 2u);
    for (int i = 0; i < 3 * AddressBook::kFailuresBeforeDropOfHandshakePeer; ++i) {
        for (const std::string& address : all) dialFailed(address, false);
    }
    EXPECT_EQ(stored(), Book(all.begin(), all.end()));
    dialFailed(all[0], true);
    EXPECT_EQ(stored(), Book{all[1]});
}

TEST_F(AddressBookTest, ABackedOffAddressWaitsAndTheRotationGoesOnAfterTheLastDial) {
    const Book all = {"203.0.113.1", "203.0.113.2", "203.0.113.3"};
    ASSERT_EQ(announce("192.0.2.1", Addresses(all.begin(), all.end())), 3u);
    dialFailed("203.0.113.2");
    EXPECT_EQ(book.dialOrder(all, clock), (Addresses{"203.0.113.3", "203.0.113.1"}));
    clock += AddressBook::kFirstBackOff;
    EXPECT_EQ(book.dialOrder(all, clock), (Addresses{"203.0.113.3", "203.0.113.1", "203.0.113.2"}));
}

// A discovery cycle and connection threads change the book at once; every
// change is in the book afterwards.
TEST_F(AddressBookTest, ChangesFromTwoThreadsAreAllKept) {
    const Addresses announced = addressesOf(1, 40);
    const Addresses peers = addressesOf(2, 40);
    const orvane::test::StderrCapture quiet;
    std::thread listHandler([&] {
        for (size_t i = 0; i < announced.size(); ++i) {
            (void)book.addAnnounced("192.0.2." + std::to_string(i), {announced[i]}, clock);
        }
    });
    for (const std::string& peer : peers) (void)book.addHandshakePeers({peer});
    listHandler.join();
    Book expected(announced.begin(), announced.end());
    expected.insert(peers.begin(), peers.end());
    EXPECT_EQ(stored(), expected);
}

}  // namespace
