/*
 * Checks the text form of the ban table, one line per address, in both directions. Tables go
 * through formatBanFile and back through readBanFile, while handwritten text goes straight to the
 * reader or, line by line, to parseBanLine. Both sides must agree on what is kept: unexpired
 * records with a usable address, the highest-ranked bans up to kMaxActiveBans, and the newest
 * strike counters up to kMaxStrikeCounters. The clock is fixed at kNow throughout, so expiry does
 * not depend on when the tests run.
 */
#include "chain/bans/BanFile.h"

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kNow = 1'800'000'000;

BanEntry entry(uint64_t bannedAt, uint64_t expiresAt, uint8_t severity, uint8_t strikes, std::string reason) {
    BanEntry e;
    e.bannedAt = bannedAt;
    e.expiresAt = expiresAt;
    e.severity = static_cast<BanSeverity>(severity);
    e.strikes = strikes;
    e.reason = std::move(reason);
    return e;
}

// Compares field by field, so that a failure shows which field differs; severity goes through int
// to be printed as a number.
void expectSameEntry(const BanEntry& actual, const BanEntry& expected) {
    EXPECT_EQ(actual.bannedAt, expected.bannedAt);
    EXPECT_EQ(actual.expiresAt, expected.expiresAt);
    EXPECT_EQ(static_cast<int>(actual.severity), static_cast<int>(expected.severity));
    EXPECT_EQ(actual.strikes, expected.strikes);
    EXPECT_EQ(actual.reason, expected.reason);
}

BanFileContents read(const std::string& text) {
    std::istringstream input(text);
    return readBanFile(input, kNow);
}

TEST(BanFile, LineFormat) {
    // The reason is the last field, so bars inside it need no escaping: the reader takes all that
    // follows the fifth bar.
    EXPECT_EQ(formatBanLine("1.2.3.4", entry(100, 0, 3, 7, "why | not")), "1.2.3.4|100|0|3|7|why | not\n");
    EXPECT_EQ(formatBanLine("2001:db8::1", entry(0, 0, 1, 2, "")), "2001:db8::1|0|0|1|2|\n");
    EXPECT_EQ(formatBanLine("h", entry(18446744073709551615u, 18446744073709551615u, 2, 255, "x")),
              "h|18446744073709551615|18446744073709551615|2|255|x\n");
}

TEST(BanFile, RoundTripKeepsEveryUnexpiredEntry) {
    // The rows sit on the edges of what must survive: a ban with no end, a counter that never was
    // a ban, and a ban whose end is exactly kNow, which is still in force.
    const BanTable table = {
        {"10.0.0.1", entry(kNow - 10, kNow + 86390, 2, 3, "Accumulated 3 strikes")},
        {"10.0.0.2", entry(100, 0, 3, 0, "forever | with bars")},
        {"10.0.0.3", entry(0, 0, 1, 2, "")},  // a strike counter
        {"10.0.0.4", entry(kNow - 86400, kNow, 2, 0, "last second")},
        {"fe80::1", entry(kNow, kNow + 3600, 1, 9, "minor")},
    };
    size_t lines = 0;
    const std::string text = formatBanFile(table, kNow, lines);
    EXPECT_EQ(lines, table.size());

    const BanFileContents back = read(text);
    EXPECT_EQ(back.active, table.size());
    EXPECT_EQ(back.expired, 0u);
    EXPECT_EQ(back.obsolete, 0u);
    ASSERT_EQ(back.table.size(), table.size());
    for (const auto& [ip, original] : table) {
        SCOPED_TRACE(ip);
        // Stops here when the address is missing, since at() would throw on the next line.
        ASSERT_TRUE(back.table.contains(ip));
        expectSameEntry(back.table.at(ip), original);
    }
    // Coming back from the file must not turn a counter into a ban: bannedAt is still 0.
    EXPECT_FALSE(isBanInForce(back.table.at("10.0.0.3"), kNow));
    EXPECT_TRUE(isBanInForce(back.table.at("10.0.0.2"), kNow));
}

TEST(BanFile, SaveLeavesOutWhatTheReaderCouldNotTakeBack) {
    // Two of the five rows are written. The expired ban, the address with a slash and the empty
    // key are dropped. The last row is kept, but its line feed becomes a space; written as it is,
    // it would start a second line that reads as a ban on 6.6.6.6.
    const BanTable table = {
        {"10.0.0.1", entry(kNow - 86401, kNow - 1, 2, 4, "expired")},
        {"10.0.0.2", entry(kNow, kNow + 3600, 1, 0, "kept")},
        {"10.0.0.0/8", entry(kNow, 0, 3, 0, "not an address")},
        {"", entry(kNow, 0, 3, 0, "empty key")},
        {"10.0.0.3", entry(kNow, 0, 3, 0, "x\n6.6.6.6|1|0|3|0|planted")},
    };
    size_t lines = 0;
    const std::string text = formatBanFile(table, kNow, lines);
    EXPECT_EQ(lines, 2u);
    // The bar belongs to the search text, so that only the complete address matches.
    EXPECT_EQ(text.find("10.0.0.1|"), std::string::npos);

    const BanFileContents back = read(text);
    EXPECT_EQ(back.table.size(), 2u);
    EXPECT_FALSE(back.table.contains("6.6.6.6"));
    ASSERT_TRUE(back.table.contains("10.0.0.3"));
    EXPECT_EQ(back.table.at("10.0.0.3").reason, "x 6.6.6.6|1|0|3|0|planted");
}

// Covers the outcomes of parseBanLine one line at a time. An address alone is the old format and
// becomes a MEDIUM ban of one day from now. Otherwise the four numbers must be there, made of
// digits only and in range; just the reason may be missing. Obsolete wins over expired: the
// HELLO_ACK row ended at 5 yet is Obsolete. The old wording counts only at the start of the
// reason, so "A Malformed HELLO" stays Active.
TEST(BanFile, EachLineAlone) {
    // The limits are tried from both sides: an address may have 64 characters but not 65, and a
    // reason of 300 is cut to 256 instead of costing the line.
    const std::string ip65(65, '1');
    const std::string ip64(64, 'a');
    const std::string reason300(300, 'r');
    const BanEntry migrated = entry(kNow, kNow + 86400, 2, 0, "migrated from old format");
    const struct {
        std::string line;
        BanLineOutcome outcome;
        BanEntry expected;  // checked for Active lines
    } cases[] = {
        {"10.0.0.5", BanLineOutcome::Active, migrated},
        {"10.0.0.5|", BanLineOutcome::Active, migrated},
        {"1.2.3.4|100|0|3|0|oneword", BanLineOutcome::Active, entry(100, 0, 3, 0, "oneword")},
        {"1.2.3.4|0|0|1|2|", BanLineOutcome::Active, entry(0, 0, 1, 2, "")},
        {"1.2.3.4|100|0|3|0", BanLineOutcome::Active, entry(100, 0, 3, 0, "")},
        {"1.2.3.4|1|" + std::to_string(kNow) + "|1|0|a|b||c", BanLineOutcome::Active,
         entry(1, kNow, 1, 0, "a|b||c")},
        {"1.2.3.4|1|0|2|255|" + reason300, BanLineOutcome::Active, entry(1, 0, 2, 255, std::string(256, 'r'))},
        {ip64 + "|1|0|2|0|x", BanLineOutcome::Active, entry(1, 0, 2, 0, "x")},
        {"1.2.3.4|1|18446744073709551615|2|0|x", BanLineOutcome::Active, entry(1, 18446744073709551615u, 2, 0, "x")},
        {"1.2.3.4|1|" + std::to_string(kNow - 1) + "|2|0|x", BanLineOutcome::Expired, {}},
        {"1.2.3.4|1|5|2|0|Malformed HELLO_ACK from a peer", BanLineOutcome::Obsolete, {}},
        {"1.2.3.4|1|0|2|0|Consensus hash mismatch", BanLineOutcome::Obsolete, {}},
        {"1.2.3.4|1|0|2|0|Missing consensus hash in HELLO", BanLineOutcome::Obsolete, {}},
        {"1.2.3.4|1|0|2|0|A Malformed HELLO", BanLineOutcome::Active, entry(1, 0, 2, 0, "A Malformed HELLO")},
        {"", BanLineOutcome::Skipped, {}},
        {"|1|0|2|0|x", BanLineOutcome::Skipped, {}},
        {ip65 + "|1|0|2|0|x", BanLineOutcome::Skipped, {}},
        {ip65, BanLineOutcome::Skipped, {}},
        {"10.0.0.0/8|1|0|2|0|x", BanLineOutcome::Skipped, {}},
        {"10.0.0.1 |1|0|2|0|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4||", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|100|0|3", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|100|0", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|1|0|0|0|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|1|0|4|0|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|1|0|2|256|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|1|0|2|-1|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|1|0|4294967298|0|x", BanLineOutcome::Skipped, {}},  // 2 modulo 2^32
        {"1.2.3.4|100x|0|2|0|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|100|0x|2|0|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|-1|0|2|0|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|1|-1|2|0|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|1|18446744073709551616|2|0|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4| 1|0|2|0|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|1|0|2 |0|x", BanLineOutcome::Skipped, {}},
        {"1.2.3.4|1||2|0|x", BanLineOutcome::Skipped, {}},
    };
    for (const auto& c : cases) {
        // Cuts the trace to 80 characters, as some lines run to hundreds.
        SCOPED_TRACE(c.line.substr(0, 80));
        const BanLine parsed = parseBanLine(c.line, kNow);
        EXPECT_EQ(parsed.outcome, c.outcome);
        // The entry is compared only for Active lines; the other rows leave their expected value
        // empty.
        if (c.outcome == BanLineOutcome::Active) {
            // For an address without a bar, find() returns npos and substr() takes the whole line.
            EXPECT_EQ(parsed.ip, c.line.substr(0, c.line.find('|')));
            expectSameEntry(parsed.entry, c.expected);
        }
    }
}

TEST(BanFile, DamagedLinesAreSkippedAndTheRestIsRead) {
    std::string text;
    text += "10.0.0.1|1|0|3|0|first\n";
    // The explicit length is needed because the text begins with a zero byte, at which a plain C
    // string would end. The 12 takes in the literal's terminating zero too.
    text += std::string("\x00\xff\x01|garbage", 12) + "\n";
    // An address this long costs only its own line, whereas the equally long reason two lines
    // below is shortened and its ban kept.
    text += std::string(100000, 'a') + "|1|0|3|0|huge address\n";
    text += "\n\n";
    text += "10.0.0.2|1|0|2|0|" + std::string(100000, 'r') + "\n";
    text += "10.0.0.3|1|5|2|0|long gone\n";
    text += "10.0.0.4|1|0|2|0|Malformed HELLO\n";
    // Same address as the first line: the later line wins in the table, though both are counted as
    // active.
    text += "10.0.0.1|2|0|1|1|replaced\n";
    text += "10.0.0.5|1|0|2|0|no final line feed";

    const BanFileContents contents = read(text);
    EXPECT_EQ(contents.active, 4u);  // the repeated 10.0.0.1 counts twice
    EXPECT_EQ(contents.expired, 1u);
    EXPECT_EQ(contents.obsolete, 1u);
    ASSERT_EQ(contents.table.size(), 3u);
    expectSameEntry(contents.table.at("10.0.0.1"), entry(2, 0, 1, 1, "replaced"));
    EXPECT_EQ(contents.table.at("10.0.0.2").reason, std::string(256, 'r'));
    EXPECT_EQ(contents.table.at("10.0.0.5").reason, "no final line feed");
}

// The reader keeps at most fifty bans but reads on past them, so strike
// counters after the bans come back, whatever the number of bans.
TEST(BanFile, ReadingGoesOnPastFiftyBansAndKeepsTheHighestRanked) {
    std::string sixty;
    // All sixty have the same severity and no end, so rank cannot decide and the order in the file
    // does.
    for (int i = 0; i < 60; ++i) sixty += "10.0.1." + std::to_string(i) + "|1|0|2|0|x\n";
    const BanFileContents first = read(sixty);
    EXPECT_EQ(first.active, 50u);
    EXPECT_EQ(first.bans, 50u);
    EXPECT_EQ(first.table.size(), 50u);
    EXPECT_TRUE(first.table.contains("10.0.1.49")) << "of equal ranks the earlier lines stay";
    EXPECT_FALSE(first.table.contains("10.0.1.50"));

    struct Case {
        const char* name;
        int bans;
    };
    for (const Case& c : {Case{"49 bans", 49}, Case{"exactly 50 bans", 50}, Case{"51 bans", 51}, Case{"300 bans", 300}}) {
        SCOPED_TRACE(c.name);
        std::string text;
        // Splitting i at 200 keeps the last part of the address small: ban 250 is 10.1.1.50.
        for (int i = 0; i < c.bans; ++i) text += "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200) + "|1|0|3|0|x\n";
        for (int i = 0; i < 5; ++i) text += "10.2.0." + std::to_string(i) + "|0|0|1|2|\n";
        // Stands last, so counting it proves that the reader got to the end of the text even with
        // 300 bans before it.
        text += "10.3.0.1|1|1|2|0|expired after the bans\n";
        const BanFileContents contents = read(text);
        // 49 bans give 49; 50, 51 and 300 all give 50.
        EXPECT_EQ(contents.bans, std::min<unsigned>(c.bans, kMaxActiveBans));
        EXPECT_EQ(contents.counters, 5u);
        EXPECT_EQ(contents.expired, 1u);
        ASSERT_TRUE(contents.table.contains("10.2.0.4"));
        EXPECT_EQ(contents.table.at("10.2.0.4").strikes, 2);
        EXPECT_EQ(contents.counterAges.size(), 5u);
    }

    // A ban that outranks the fifty before it is kept wherever it stands:
    // the more severe first, then the later end.
    std::string ranked;
    // Fills the cap exactly, with ends from kNow + 3600 to kNow + 3649, so each higher-ranked ban
    // that follows must push one out.
    for (int i = 0; i < 50; ++i) ranked += "10.4.0." + std::to_string(i) + "|" + std::to_string(kNow) + "|" +
                                           std::to_string(kNow + 3600 + i) + "|2|0|x\n";
    ranked += "10.5.0.1|1|0|3|0|severe, no end\n";
    ranked += "10.5.0.2|1|" + std::to_string(kNow + 7200) + "|2|0|medium, latest end\n";
    const BanFileContents kept = read(ranked);
    EXPECT_EQ(kept.bans, kMaxActiveBans);
    EXPECT_TRUE(kept.table.contains("10.5.0.1"));
    EXPECT_TRUE(kept.table.contains("10.5.0.2"));
    // Two bans came in, so the two earliest ends, kNow + 3600 and kNow + 3601, are gone and kNow +
    // 3602 is the earliest left.
    EXPECT_FALSE(kept.table.contains("10.4.0.0")) << "the earliest end gives way first";
    EXPECT_FALSE(kept.table.contains("10.4.0.1"));
    EXPECT_TRUE(kept.table.contains("10.4.0.2"));

    // A later line for an address replaces the earlier one, ban or counter,
    // and the bounds count the address once.
    std::string repeats;
    for (int i = 0; i < 60; ++i) repeats += "10.0.2.1|1|0|2|0|x\n";
    repeats += "10.0.2.2\n";
    repeats += "10.0.2.1|0|0|1|2|\n";
    repeats += "10.0.2.4|1|1|2|0|expired\n";
    const BanFileContents second = read(repeats);
    EXPECT_EQ(second.expired, 1u);
    EXPECT_EQ(second.bans, 1u);
    EXPECT_EQ(second.counters, 1u);
    EXPECT_EQ(second.table.size(), 2u);
    EXPECT_EQ(second.table.at("10.0.2.1").bannedAt, 0u);
}

// Strike counters used to share the 50-entry cap with bans in the table's
// order, so a crowd of counters could keep bans from being read back.
TEST(BanFile, StrikeCountersNeverTakeTheRoomOfBans) {
    BanTable table;
    // The counters' addresses sort before those of the bans, so a writer going by address would
    // fail the order check below.
    for (int i = 0; i < 60; ++i) table["10.0.3." + std::to_string(i)] = entry(0, 0, 1, 1, "");
    for (int i = 0; i < 3; ++i) table["10.0.4." + std::to_string(i)] = entry(kNow, kNow + 604800, 3, 0, "ban");
    size_t lines = 0;
    const std::string text = formatBanFile(table, kNow, lines);
    EXPECT_EQ(lines, table.size());
    const size_t lastBan = text.rfind("10.0.4.");
    const size_t firstCounter = text.find("10.0.3.");
    // Compares the last ban with the first counter, so one counter between the bans is enough to
    // fail.
    EXPECT_LT(lastBan, firstCounter) << "bans are written before strike counters";
    const BanFileContents back = read(text);
    EXPECT_EQ(back.table.size(), table.size());

    // A file of the older order, counters first: every ban up to the cap is
    // still read, and the counters come on top of them.
    std::string countersFirst;
    for (int i = 0; i < 60; ++i) countersFirst += "10.0.5." + std::to_string(i) + "|0|0|1|2|\n";
    for (int i = 0; i < 51; ++i) countersFirst += "10.0.6." + std::to_string(i) + "|1|0|3|0|ban\n";
    const BanFileContents mixed = read(countersFirst);
    size_t bans = 0;
    // Counts with isBanInForce instead of the reader's own tally, so the cap is checked on the
    // table itself.
    for (const auto& [ip, e] : mixed.table) bans += isBanInForce(e, kNow) ? 1 : 0;
    EXPECT_EQ(bans, kMaxActiveBans);
    EXPECT_FALSE(mixed.table.contains("10.0.6.50")) << "the cap on bans holds";
    // 50 bans and all 60 counters make 110 entries; under a shared cap they could not all fit.
    EXPECT_EQ(mixed.table.size(), kMaxActiveBans + 60);
    EXPECT_EQ(mixed.table.at("10.0.5.59").strikes, 2);

    // Counters have a cap of their own; the file lists them oldest first,
    // so the earliest lines give way.
    std::string manyCounters;
    // The loop includes kMaxStrikeCounters itself and so writes one counter more than the cap,
    // which costs the oldest, c0.
    for (size_t i = 0; i <= kMaxStrikeCounters; ++i) manyCounters += "c" + std::to_string(i) + "|0|0|1|1|\n";
    manyCounters += "10.0.7.1|1|0|3|0|ban\n";
    const BanFileContents capped = read(manyCounters);
    // The extra entry is the ban, which takes no counter's place although it comes after the cap
    // was reached.
    EXPECT_EQ(capped.table.size(), kMaxStrikeCounters + 1);
    EXPECT_FALSE(capped.table.contains("c0"));
    EXPECT_TRUE(capped.table.contains("c" + std::to_string(kMaxStrikeCounters)));
    EXPECT_TRUE(capped.table.contains("10.0.7.1"));
    ASSERT_EQ(capped.counterAges.size(), kMaxStrikeCounters);
    EXPECT_EQ(capped.counterAges.front(), "c1");
}

// The writer keeps the same bounds as the reader: the highest-ranked bans
// and the most recently struck counters, oldest first, so that the file
// reads back to the same ages.
TEST(BanFile, TheWriterKeepsTheHighestRankedBansAndTheNewestCounters) {
    BanTable table;
    std::vector<std::string> ages;
    for (int i = 0; i < 60; ++i) {
        // Ends rise with i, so among these sixty bans the higher number ranks higher.
        table["10.8.0." + std::to_string(i)] = entry(kNow, kNow + 3600 + static_cast<uint64_t>(i), 2, 3, "");
    }
    // These two set severity against end: the MINOR ban has no end and still loses, while the
    // SEVERE one has ten seconds left and ranks first.
    table["10.8.1.1"] = entry(kNow, 0, 1, 0, "minor without end");
    table["10.8.1.2"] = entry(kNow, kNow + 10, 3, 0, "severe");
    for (size_t i = 0; i < kMaxStrikeCounters + 10; ++i) {
        // The counters are identical as entries, so this list, oldest first, is what tells the
        // writer which ones are new.
        ages.push_back("10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200));
        table[ages.back()] = entry(0, 0, 1, 1, "");
    }
    size_t lines = 0;
    const std::string text = formatBanFile(table, kNow, lines, ages);
    EXPECT_EQ(lines, kMaxActiveBans + kMaxStrikeCounters);
    // rfind with position 0 can match only at the very start of the text.
    EXPECT_EQ(text.rfind("10.8.1.2|", 0), 0u) << "the most severe ban comes first";
    const BanFileContents back = read(text);
    EXPECT_EQ(back.bans, kMaxActiveBans);
    EXPECT_FALSE(back.table.contains("10.8.1.1")) << "a lesser severity gives way whatever its end";
    EXPECT_TRUE(back.table.contains("10.8.0.59"));
    // The SEVERE ban takes one of the 50 places and leaves 49 for the MEDIUM ones, numbers 11 to
    // 59; hence 11 stays and 10 goes.
    EXPECT_TRUE(back.table.contains("10.8.0.11"));
    EXPECT_FALSE(back.table.contains("10.8.0.10")) << "of the MEDIUM bans the earliest ends give way";
    // Ten counters over the cap means that the ten oldest are gone; the rest must come back in the
    // same order, since the file holds their age only as line order.
    EXPECT_EQ(back.counterAges, std::vector<std::string>(ages.begin() + 10, ages.end()));
}

}  // namespace
