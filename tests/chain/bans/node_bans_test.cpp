// The chain state's ban table: strikes that turn into bans, bans by
// severity, the ban file read at start-up and written after every ban and at
// shut-down, after the store has been closed.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "chain/bans/BanFile.h"
#include "chain/store/StoreKeys.h"
#include "common/HomePath.h"
#include "support/node_fixture.h"
#include "testkit/ClockSeam.h"

namespace {

using orvane::test::NodeFixture;
using orvane::test::stderrOf;
using orvane::testkit::ScopedChainTime;
using orvane::testkit::setChainTime;

using NodeBansTest = NodeFixture;

// Tests that depend on time pin the chain clock here and step on from it, so expected ban times
// can be written as exact offsets.
constexpr int64_t kT0 = 1'800'000'000;

std::string banFilePath() { return getHomePath("banlist.wpk"); }

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, not a failure.
std::string banFileText() {
    std::ifstream in(banFilePath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole file. The unnamed stream is destroyed at the end of the statement, so the
// text is on disk before the function returns.
void writeBanFile(const std::string& text) { std::ofstream(banFilePath(), std::ios::binary) << text; }

TEST_F(NodeBansTest, StrikesTurnIntoADayLongBanFromTheThirdOn) {
    const ScopedChainTime clock(kT0);
    auto node = openNodeQuietly();
    const std::string ip = "10.0.0.9";
    // The save is logged before the ban itself, and the order matters because the whole log is
    // compared as one string.
    const std::string banLines = "[DEBUG Node] Ban list saved: 1 entries\n"
                                 "[BAN] IP banned: 10.0.0.9 | Severity: MEDIUM | Duration: 24h | Reason: Accumulated "
                                 "3 strikes\n";
    // The steps share one node and build on each other, so they cannot be reordered. The ban made
    // at kT0 + 2 lasts 86400 seconds and still holds at kT0 + 86402. The last step runs one second
    // later, when only its own strike can explain the new ban.
    const struct {
        int64_t time;
        std::string log;
        bool banned;
    } steps[] = {
        {kT0, "[STRIKE] 10.0.0.9 now has 1/3 strikes. Reason: bad request\n", false},
        {kT0 + 1, "[STRIKE] 10.0.0.9 now has 2/3 strikes. Reason: bad request\n", false},
        {kT0 + 2, "[STRIKE] 10.0.0.9 now has 3/3 strikes. Reason: bad request\n" + banLines, true},
        // Banned until its last second, then no more; a later strike bans again.
        {kT0 + 86402 + 1, "[STRIKE] 10.0.0.9 now has 4/3 strikes. Reason: bad request\n" + banLines, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.time - kT0);
        setChainTime(step.time);
        EXPECT_EQ(stderrOf([&] { node->addStrike(ip, "bad request"); }), step.log);
        EXPECT_EQ(node->isBanned(ip), step.banned);
    }
    // The later strike overwrote the first ban: both times count from kT0 + 86403, while the
    // strike count ran on to 4 and the reason still names 3.
    const BanEntry& entry = node->banList.at(ip);
    EXPECT_EQ(entry.bannedAt, static_cast<uint64_t>(kT0 + 86403));
    EXPECT_EQ(entry.expiresAt, static_cast<uint64_t>(kT0 + 86403 + 86400));
    EXPECT_EQ(entry.severity, BanSeverity::MEDIUM);
    EXPECT_EQ(entry.strikes, 4);
    EXPECT_EQ(entry.reason, "Accumulated 3 strikes");

    // The end time itself still counts as banned; the ban is over one second after it.
    setChainTime(kT0 + 86403 + 86400);
    EXPECT_TRUE(node->isBanned(ip));
    setChainTime(kT0 + 86403 + 86401);
    EXPECT_FALSE(node->isBanned(ip));
    EXPECT_TRUE(node->getBannedPeers().empty());
    EXPECT_TRUE(node->banList.contains(ip)) << "an expired ban stays in memory";

    // The counter stops at 255 and every strike there bans again.
    node->banList[ip].strikes = 254;
    // The first pass goes from 254 to 255 on an entry whose ban has ended. The second finds the
    // counter already at 255, so both must log the same strike line.
    for (int i = 0; i < 2; ++i) {
        const std::string log = stderrOf([&] { node->addStrike(ip, "again"); });
        // Only the first log line is compared, since the lines for the save and the ban come after
        // it.
        EXPECT_EQ(log.substr(0, log.find('\n') + 1), "[STRIKE] 10.0.0.9 now has 255/3 strikes. Reason: again\n");
        EXPECT_TRUE(node->isBanned(ip));
    }
    EXPECT_EQ(node->banList.at(ip).strikes, 255);
}

// Every case bans the same address, so each ban replaces the one before, and the table and the
// file hold a single entry throughout.
TEST_F(NodeBansTest, BanLengthFollowsTheSeverity) {
    const ScopedChainTime clock(kT0);
    auto node = openNodeQuietly();
    const struct {
        // Kept as a raw number so that 0 and 4, which lie outside the three named severities, can
        // be cast and passed in. They get a length of zero and are not in force even at the second
        // they were made, unlike a SEVERE ban in its last second.
        uint8_t severity;
        uint64_t expiresAt;
        bool banned;
        std::string line;
    } cases[] = {
        {1, kT0 + 3600, true, "[BAN] IP banned: 1.1.1.1 | Severity: MINOR | Duration: 1h | Reason: flood\n"},
        {2, kT0 + 86400, true, "[BAN] IP banned: 1.1.1.1 | Severity: MEDIUM | Duration: 24h | Reason: flood\n"},
        {3, kT0 + 604800, true, "[BAN] IP banned: 1.1.1.1 | Severity: SEVERE | Duration: 168h | Reason: flood\n"},
        {0, kT0, false, "[BAN] IP banned: 1.1.1.1 | Severity: SEVERE | Duration: 0h | Reason: flood\n"},
        {4, kT0, false, "[BAN] IP banned: 1.1.1.1 | Severity: SEVERE | Duration: 0h | Reason: flood\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.severity));
        const std::string log =
            stderrOf([&] { node->banIp("1.1.1.1", static_cast<BanSeverity>(c.severity), "flood"); });
        EXPECT_EQ(log, "[DEBUG Node] Ban list saved: 1 entries\n" + c.line);
        EXPECT_EQ(node->banList.at("1.1.1.1").expiresAt, c.expiresAt);
        EXPECT_EQ(node->isBanned("1.1.1.1"), c.banned);
        // This fixes the line format: address, start, end, severity, strikes, reason. Strikes are
        // 0 because a direct ban counts none.
        EXPECT_EQ(banFileText(), "1.1.1.1|" + std::to_string(kT0) + "|" + std::to_string(c.expiresAt) + "|" +
                                     std::to_string(c.severity) + "|0|flood\n");
    }
}

// The nine lines give 6 active entries (the strike counter, the four bans in force with six
// fields, and the bare address), 1 expired and 1 obsolete. The damaged line, with severity 9,
// appears in none of the three counts. An end time of 0 on a SEVERE ban means it does not run out.
TEST_F(NodeBansTest, BanStatesLoadedFromTheFile) {
    const ScopedChainTime clock(kT0);
    const std::string now = std::to_string(kT0);
    writeBanFile("10.0.0.1|0|0|1|2|\n"                                            // strike counter
                 "10.0.0.2|" + now + "|" + std::to_string(kT0 + 3600) + "|1|0|m\n"  // MINOR
                 "10.0.0.3|" + now + "|" + std::to_string(kT0 + 86400) + "|2|0|m\n"  // MEDIUM
                 "10.0.0.4|" + now + "|" + now + "|3|0|last second\n"              // SEVERE
                 "10.0.0.5|1|" + std::to_string(kT0 - 1) + "|3|0|expired\n"
                 "10.0.0.6|100|0|3|0|permanent\n"
                 "10.0.0.7\n"                                                       // older form
                 "10.0.0.8|1|0|3|0|Malformed HELLO from peer\n"
                 "10.0.0.9|1|0|9|0|damaged\n");
    auto node = openNodeQuietly();
    // This entry would count as a permanent ban if loading merged the file into the table. Its
    // absence afterwards shows that a load replaces the table.
    node->banList["10.0.0.10"] = BanEntry{1, 0, BanSeverity::SEVERE, 0, "replaced by the load"};
    const std::string log = stderrOf([&] { node->loadBanList("banlist.wpk"); });
    EXPECT_EQ(log, "[DEBUG Node] Ban list loaded: 6 active, 1 expired, 1 obsolete handshake/version entries "
                   "(removed)\n");

    const struct {
        const char* ip;
        bool banned;
    } states[] = {
        {"10.0.0.1", false}, {"10.0.0.2", true}, {"10.0.0.3", true},  {"10.0.0.4", true}, {"10.0.0.5", false},
        {"10.0.0.6", true},  {"10.0.0.7", true}, {"10.0.0.8", false}, {"10.0.0.9", false}, {"10.0.0.10", false},
    };
    size_t inForce = 0;
    for (const auto& state : states) {
        SCOPED_TRACE(state.ip);
        EXPECT_EQ(node->isBanned(state.ip), state.banned);
        // Counting the expected bans ties getBannedPeers to isBanned. The result is 5, one less
        // than the active entries, because a strike counter is loaded but is not a ban.
        inForce += state.banned ? 1 : 0;
    }
    EXPECT_EQ(node->getBannedPeers().size(), inForce);
    EXPECT_EQ(node->banList.at("10.0.0.1").strikes, 2);
    // A line with nothing but an address carries no times, so its ban runs for a day from the
    // moment of loading.
    EXPECT_EQ(node->banList.at("10.0.0.7").expiresAt, static_cast<uint64_t>(kT0 + 86400));
}

// No clock is pinned, because a SEVERE entry with end time 0 is in force at whatever time the
// check runs.
TEST_F(NodeBansTest, MissingFileLeavesTheTableAlone) {
    auto node = openNodeQuietly();
    node->banList["10.0.0.1"] = BanEntry{1, 0, BanSeverity::SEVERE, 0, "kept"};
    EXPECT_EQ(stderrOf([&] { node->loadBanList("no-such-file.wpk"); }),
              "[WARNING Node] Ban list file not found, starting with empty list.\n");
    EXPECT_TRUE(node->isBanned("10.0.0.1"));
}

TEST_F(NodeBansTest, FailedSaveKeepsTheOldFileAndTheBanInMemory) {
    const ScopedChainTime clock(kT0);
    auto node = openNodeQuietly();
    (void)stderrOf([&] { node->banIp("10.0.0.1", BanSeverity::MINOR, "first"); });
    const std::string before = banFileText();
    // A directory under the temporary name makes opening it for writing fail. The save goes
    // through that name first, so the real file is never touched.
    std::filesystem::create_directory(banFilePath() + ".tmp");  // the temporary file cannot be made

    const std::string log = stderrOf([&] { node->banIp("10.0.0.2", BanSeverity::MINOR, "second"); });
    EXPECT_EQ(log.substr(0, log.find('\n') + 1), "[ERROR Node] Could not open ban list file for writing.\n");
    EXPECT_EQ(banFileText(), before);
    EXPECT_TRUE(node->isBanned("10.0.0.2"));
    // Clears the way for the node's destructor, which saves the ban list again when the test ends.
    std::filesystem::remove(banFilePath() + ".tmp");
}

TEST_F(NodeBansTest, ShutDownWritesTheBansAfterClosingTheStoreAndARestartFindsThem) {
    const ScopedChainTime clock(kT0);
    auto node = openNodeQuietly();
    (void)stderrOf([&] {
        node->banIp("10.0.0.1", BanSeverity::SEVERE, "double spend");
        node->banIp("10.0.0.2", BanSeverity::MINOR, "flood");
        node->addStrike("10.0.0.3", "odd request");
        node->addStrike("10.0.0.3", "odd request");
    });
    // Gives shut-down a known supply to write: it is logged as 10 ORV and stored as 10000000000.
    node->totalMined = Block::INITIAL_BLOCK_REWARD;

    // A MINOR ban lasts 3600 seconds, so it is over by one second. The save at shut-down leaves it
    // out and writes 2 entries, the SEVERE ban and the strike counter.
    setChainTime(kT0 + 3601);  // the MINOR ban has ended
    // The exact text also fixes the order of the clean-up: the ban list is written after the
    // database is closed, so saving it must not need the store.
    EXPECT_EQ(stderrOf([&] { node.reset(); }),
              "[DEBUG Node] Node destructor called. Starting cleanup.\n"
              "[DEBUG Node] Total mined supply saved: 10 ORV\n"
              "[DEBUG Node] Saved 0 pending transactions to persistent mempool (binary format).\n"
              "[DEBUG Node] LevelDB closed.\n"
              "[DEBUG Node] Ban list saved: 2 entries\n"
              "[DEBUG Node] Node destructor finished.\n");
    // Read between shut-down and reopening, because LevelDB lets only one owner hold a database at
    // a time.
    EXPECT_EQ(storedValue(LDB_KEY_TOTAL_MINED_SUPPLY), "10000000000");

    const std::string log = stderrOf([&] { node = openNode(); });
    EXPECT_NE(log.find("[DEBUG Node] Ban list loaded: 2 active, 0 expired, 0 obsolete handshake/version entries "
                       "(removed)\n"),
              std::string::npos);
    EXPECT_TRUE(node->isBanned("10.0.0.1"));
    EXPECT_FALSE(node->banList.contains("10.0.0.2"));
    ASSERT_TRUE(node->banList.contains("10.0.0.3"));
    EXPECT_FALSE(node->isBanned("10.0.0.3"));
    // The strikes counted before the restart still count towards the ban.
    (void)stderrOf([&] { node->addStrike("10.0.0.3", "odd request"); });
    EXPECT_TRUE(node->isBanned("10.0.0.3"));
}

// Counters of peers that were never banned are saved beside the bans; a
// restart must bring back every ban however many counters there are.
TEST_F(NodeBansTest, StrikeCountersNeverPushBansOutAcrossARestart) {
    const ScopedChainTime clock(kT0);
    for (const int strikers : {60, 200}) {
        SCOPED_TRACE(strikers);
        // The previous round's node wrote its list as it was destroyed, so the file has to go
        // before the next node opens and reads it.
        std::filesystem::remove(banFilePath());
        auto node = openNodeQuietly();
        (void)stderrOf([&] {
            for (int i = 0; i < 20; ++i) node->banIp("10.1.0." + std::to_string(i), BanSeverity::SEVERE, "theft");
            for (int i = 0; i < strikers; ++i) {
                // Splitting the index by 200 keeps each part of the address in range, and the
                // separate prefix keeps counters from landing on banned addresses.
                node->addStrike("10.2." + std::to_string(i / 200) + "." + std::to_string(i % 200), "odd request");
            }
        });
        (void)stderrOf([&] { node.reset(); });
        // The old node must be reset first. Assigning straight away would open the new node while
        // the old one still held the store and had not written its final list.
        node = openNodeQuietly();
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(node->isBanned("10.1.0." + std::to_string(i))) << i;
        // The expected sizes are 20 + 60 = 80 and 20 + 200 = 220.
        EXPECT_EQ(node->banList.size(), static_cast<size_t>(20 + strikers)) << "the counters come back too";
    }
}

// With fifty or more bans in force, the counters saved beside them still
// come back after a restart: the reader does not stop at the fiftieth ban.
TEST_F(NodeBansTest, StrikeCountersComeBackBesideFiftyOrMoreBans) {
    const ScopedChainTime clock(kT0);
    for (const int bans : {50, 70}) {
        SCOPED_TRACE(std::to_string(bans) + " bans");
        std::filesystem::remove(banFilePath());
        auto node = openNodeQuietly();
        (void)stderrOf([&] {
            // One ban fewer than the total, since the SEVERE ban that follows completes it. Making
            // that one last shows that it is kept for its severity and not for its place in the
            // order.
            for (int i = 0; i + 1 < bans; ++i) node->banIp("10.1.0." + std::to_string(i), BanSeverity::MEDIUM, "flood");
            node->banIp("10.1.1.1", BanSeverity::SEVERE, "theft");
            for (int i = 0; i < 5; ++i) {
                node->addStrike("10.2.0." + std::to_string(i), "odd request");
                // Two strikes leave each address one short of a ban, so it returns as a counter
                // and a single further strike bans it.
                node->addStrike("10.2.0." + std::to_string(i), "odd request");
            }
        });
        (void)stderrOf([&] { node.reset(); });
        node = openNodeQuietly();
        EXPECT_TRUE(node->isBanned("10.1.1.1")) << "the most severe ban is kept first";
        size_t inForce = 0;
        for (int i = 0; i + 1 < bans; ++i) inForce += node->isBanned("10.1.0." + std::to_string(i)) ? 1 : 0;
        // A restart brings back at most kMaxActiveBans bans. The SEVERE one takes a place, so the
        // same number of MEDIUM bans is expected whether 50 or 70 were made.
        EXPECT_EQ(inForce, kMaxActiveBans - 1);
        for (int i = 0; i < 5; ++i) {
            const std::string ip = "10.2.0." + std::to_string(i);
            ASSERT_TRUE(node->banList.contains(ip)) << ip;
            EXPECT_EQ(node->banList.at(ip).strikes, 2) << ip;
        }
        // The counters still count towards a ban.
        (void)stderrOf([&] { node->addStrike("10.2.0.0", "odd request"); });
        EXPECT_TRUE(node->isBanned("10.2.0.0"));
    }
}

// One strike from each of many addresses (an IPv6 range gives any number)
// keeps at most kMaxStrikeCounters counters: the one struck least recently
// gives way, never a ban, and a peer that keeps offending keeps its count.
TEST_F(NodeBansTest, StrikeCountersAreBoundedAndTheOldestGivesWay) {
    const ScopedChainTime clock(kT0);
    auto node = openNodeQuietly();
    const auto address = [](size_t i) { return "2001:db8::" + std::to_string(i); };
    constexpr size_t kLast = kMaxStrikeCounters + 900;
    (void)stderrOf([&] {
        node->banIp("192.0.2.1", BanSeverity::MINOR, "flood");
        node->addStrike("192.0.2.9", "odd request");
        // Struck again before a full bound of newer counters came, and again
        // fewer than a bound before the end: it stays.
        for (size_t i = 0; i < kLast; ++i) {
            node->addStrike(address(i), "odd request");
            // The index works out as 924, leaving kMaxStrikeCounters - 25 newer addresses to come.
            // That is too few to push this peer out, but had its first strike set its age, it
            // would be gone.
            if (i == kLast - kMaxStrikeCounters + 24) node->addStrike("192.0.2.9", "odd request");
        }
    });
    // The table is read directly from here on. The lock is declared after the node, so it is
    // released before the node's destructor runs.
    const std::lock_guard<std::mutex> lock(node->banMutex);
    // The extra entry is the ban, which does not use up a counter's place. The ages checked next
    // cover counters only.
    EXPECT_EQ(node->banList.size(), kMaxStrikeCounters + 1);
    EXPECT_EQ(node->strikeCounterAges.size(), kMaxStrikeCounters);
    EXPECT_TRUE(node->banList.contains("192.0.2.1")) << "a ban never gives way to counters";
    EXPECT_FALSE(node->banList.contains(address(0)));
    EXPECT_TRUE(node->banList.contains(address(kLast - 1)));
    ASSERT_TRUE(node->banList.contains("192.0.2.9"));
    EXPECT_EQ(node->banList.at("192.0.2.9").strikes, 2);
}

// More bans than the table keeps in memory: the lowest-ranked gives way,
// an ended ban before any in force, and a severe ban is never pushed out by
// a crowd of lesser ones.
TEST_F(NodeBansTest, BeyondTheBanBoundTheLowestRankedBanGivesWay) {
    const ScopedChainTime clock(kT0);
    auto node = openNodeQuietly();
    {
        // The inner block frees the mutex before banIp is called; a std::mutex cannot be locked
        // twice by the same thread.
        const std::lock_guard<std::mutex> lock(node->banMutex);
        for (size_t i = 0; i + 1 < kMaxBansInMemory; ++i) {
            BanEntry& entry = node->banList["10.3." + std::to_string(i / 200) + "." + std::to_string(i % 200)];
            // Each ban starts one second earlier than the one before, so the end times all differ
            // and the order of giving way is definite.
            applyBan(entry, BanSeverity::MEDIUM, "flood", static_cast<uint64_t>(kT0) - i);
        }
        // Started 7200 seconds ago with a length of 3600, so it ended an hour before kT0.
        applyBan(node->banList["10.4.0.1"], BanSeverity::MINOR, "ended", static_cast<uint64_t>(kT0) - 7200);
    }
    (void)stderrOf([&] { node->banIp("10.5.0.1", BanSeverity::SEVERE, "theft"); });
    (void)stderrOf([&] { node->banIp("10.5.0.2", BanSeverity::MEDIUM, "flood"); });
    const std::lock_guard<std::mutex> lock(node->banMutex);
    EXPECT_EQ(node->banList.size(), kMaxBansInMemory);
    EXPECT_FALSE(node->banList.contains("10.4.0.1")) << "the ended ban goes first";
    // The filling loop's last index is kMaxBansInMemory - 2, which has the earliest start. The
    // address is rebuilt with the same split by 200 as in that loop.
    const size_t oldest = kMaxBansInMemory - 2;  // the earliest MEDIUM ban ends first
    EXPECT_FALSE(node->banList.contains("10.3." + std::to_string(oldest / 200) + "." + std::to_string(oldest % 200)));
    EXPECT_TRUE(node->banList.contains("10.5.0.1"));
    EXPECT_TRUE(node->banList.contains("10.5.0.2"));
}

}  // namespace
