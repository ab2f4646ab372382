// A peer's PEER_LIST reaching the address book: which announced pieces are
// kept, in what form, and which are refused. Every list a node receives
// carries its own address, so the own-address refusals guard against a node
// dialling itself.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/BanEntry.h"
#include "net/peers/PeerStore.h"
#include "support/node_access.h"
#include "support/serving_fixture.h"

namespace {

using orvane::test::ServingTest;
using Book = std::set<std::string>;
using Lines = std::vector<std::string>;

const std::string& kKey = orvane::test::kServingPeerKey;
const std::string kExternal = "203.0.113.9";

std::string acceptedLine(int count) {
    return "[PEER EXCHANGE] Accepted " + std::to_string(count) + " validated address(es) from " + kKey + ".";
}

class PeerListTest : public ServingTest {
protected:
    void SetUp() override {
        open(0);
        ASSERT_TRUE(net->ownAddresses.setExternalAddress(kExternal));
    }
    // The book after `payload` arrives on an empty book; `lines` gets the
    // handler's own lines, without the address book's.
    Book bookAfter(const std::string& payload, Lines* lines = nullptr) {
        (void)linesOf([] { PeerStore::savePeers({}); });
        const Lines written = linesOf([&] { net->handlePeerList(kKey, payload); });
        if (lines) {
            lines->clear();
            for (const std::string& line : written) {
                if (!line.starts_with("[INFO PeerStore]")) lines->push_back(line);
            }
        }
        Book book;
        (void)linesOf([&] { book = PeerStore::loadPeers(); });
        return book;
    }
};

TEST_F(PeerListTest, KeepsCanonicalTextAndRefusesAddressesThatLeadNowhereOrBackHere) {
    struct Case {
        std::string piece;
        std::string kept;  // "" when refused
    };
    const std::vector<Case> cases = {
        {"198.51.100.4", "198.51.100.4"},
        {"::ffff:198.51.100.5", "198.51.100.5"},
        {"0:0:0:0:0:ffff:c633:6406", "198.51.100.6"},
        {"2001:DB8:0:0::7", "2001:db8::7"},
        {"2001:0db8:0000:0000:0000:0000:0000:0008", "2001:db8::8"},
        {"[2001:db8::9]:9999", "2001:db8::9"},
        {"0.0.0.0", ""},
        {"::", ""},
        {"127.0.0.1", ""},
        {"127.8.9.10", ""},
        {"::1", ""},
        {"::ffff:127.0.0.1", ""},
        {"224.0.0.1", ""},
        {"239.255.255.250", ""},
        {"ff02::1", ""},
        {"255.255.255.255", ""},
        {"fe80::1", ""},
        {"febf:ffff::1", ""},
        {kExternal, ""},
        {"::ffff:" + kExternal, ""},
        {"seed.example.org", ""},
        {"198.51.100.256", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.piece);
        Lines lines;
        const Book book = bookAfter(c.piece, &lines);
        EXPECT_EQ(book, c.kept.empty() ? Book{} : Book{c.kept});
        EXPECT_EQ(lines, Lines{acceptedLine(c.kept.empty() ? 0 : 1)});
    }
}

TEST_F(PeerListTest, AddressesJustOutsideFe80SlashTenAreKept) {
    // fe80::/10 ends at febf; its neighbours are ordinary addresses.
    EXPECT_EQ(bookAfter("fec0::1"), Book{"fec0::1"});
    EXPECT_EQ(bookAfter("fe7f::1"), Book{"fe7f::1"});
}

TEST_F(PeerListTest, BannedAndConnectedAddressesAreJudgedInCanonicalForm) {
    (void)linesOf([&] { node->banIp("198.51.100.3", BanSeverity::MEDIUM, "test"); });
    ASSERT_TRUE(orvane::test::registerTestConnection(*net, "198.51.100.2:9999", 1000));
    EXPECT_EQ(bookAfter("::ffff:198.51.100.3|::ffff:198.51.100.2|198.51.100.1"), Book{"198.51.100.1"});
    orvane::test::unregisterTestConnection(*net, "198.51.100.2:9999");
}

TEST_F(PeerListTest, ExaminesTwentyNonEmptyPiecesAndCountsEachAddressOnce) {
    // Empty pieces are not counted; refused ones are. The mapped and plain
    // forms of one address are one entry.
    std::string payload = "||127.0.0.1|" + kExternal + "|198.51.100.1|::ffff:198.51.100.1||";
    for (int i = 2; i <= 25; ++i) payload += "198.51.100." + std::to_string(i) + "|";
    Lines lines;
    const Book book = bookAfter(payload, &lines);
    Book expected;
    for (int i = 1; i <= 17; ++i) expected.insert("198.51.100." + std::to_string(i));
    EXPECT_EQ(book, expected);
    EXPECT_EQ(lines, Lines{acceptedLine(17)});
}

TEST_F(PeerListTest, LeavesTheBookUnwrittenWhenNothingIsNew) {
    (void)linesOf([] { PeerStore::savePeers({"198.51.100.1"}); });
    const Lines lines = linesOf([&] { net->handlePeerList(kKey, "198.51.100.1|127.0.0.1|" + kExternal); });
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("[INFO PeerStore] Saved")) << line;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), acceptedLine(0));
}

}  // namespace
