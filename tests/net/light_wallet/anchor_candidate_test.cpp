// The choice among anchor candidates: proven work first, then the number of
// peers, then key order; a candidate no peer proved never wins. And the work
// text a verification reports, read as a number or as 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/light_wallet/AnchorCandidate.h"

namespace {

struct Entry {
    std::string key;
    int work;
    size_t peers;
    bool verified;
};

AnchorCandidates candidatesOf(const std::vector<Entry>& entries) {
    AnchorCandidates candidates;
    for (const Entry& entry : entries) {
        AnchorCandidate& candidate = candidates[entry.key];
        candidate.work = entry.work;
        for (size_t i = 0; i < entry.peers; ++i) candidate.peers.push_back(entry.key + "-peer" + std::to_string(i));
        if (entry.verified) candidate.verifiedPeer = candidate.peers.front();
    }
    return candidates;
}

TEST(AnchorCandidate, WinnerHasTheMostWorkThenTheMostPeersThenTheFirstKey) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string winner;  // empty: none
    };
    const std::vector<Case> cases = {
        {"none verified", {{"4:a", 9, 3, false}, {"4:b", 9, 2, false}}, ""},
        {"more work beats more peers", {{"4:a", 5, 5, true}, {"4:b", 6, 2, true}}, "4:b"},
        {"more peers at equal work, later key", {{"4:a", 6, 2, true}, {"4:b", 6, 3, true}}, "4:b"},
        {"a full tie keeps the first key", {{"4:a", 6, 2, true}, {"4:b", 6, 2, true}}, "4:a"},
        {"an unproven candidate with more of both", {{"4:a", 1, 2, true}, {"4:b", 9, 5, false}}, "4:a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AnchorCandidates candidates = candidatesOf(c.entries);
        const AnchorCandidate* winner = chooseAnchorWinner(candidates);
        EXPECT_EQ(winner == nullptr ? std::string() : winner->peers.front().substr(0, 3), c.winner);
    }
}

TEST(AnchorCandidate, WorkTextIsReadAsDecimalOrAsZero) {
    const boost::multiprecision::cpp_int twoTo256 = boost::multiprecision::cpp_int(1) << 256;
    struct Case {
        std::string text;
        boost::multiprecision::cpp_int value;
    };
    const std::vector<Case> cases = {
        {"42", 42},
        {"0", 0},
        {"115792089237316195423570985008687907853269984665640564039457584007913129639936", twoTo256},
        {"", 0},
        {"12a", 0},
        {"-5", 0},
        {"0x10", 0},
        {" 7", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseAnchorWork(c.text), c.value);
    }
}

}  // namespace

// One vote per operator: the first key of each IPv4 /16 and IPv6 /32.
TEST(AnchorCandidate, OneKeyPerNetworkGroupVotes) {
    const std::vector<std::string> keys = {
        "192.0.2.1:9999",  "192.0.2.1:40000",       // one IP twice
        "192.0.77.5:9999",                           // another IP of the same /16
        "198.51.100.1:9999",
        "[2001:db8:1:2::1]:9999", "[2001:db8:ffff::9]:9999",  // one /32
        "[2001:db9::1]:9999",
        "[::ffff:198.51.100.2]:9999",                // the mapped form is its IPv4 group
        "",
    };
    EXPECT_EQ(oneKeyPerNetworkGroup(keys),
              (std::vector<std::string>{"192.0.2.1:9999", "198.51.100.1:9999", "[2001:db8:1:2::1]:9999",
                                        "[2001:db9::1]:9999"}));
}
