/*
 * Checks the byte format that carries a UTXO set together with its anchor height, block hash and
 * root, from the writing and the reading side. The encoder must reproduce known bytes and refuse
 * entries or hashes the format cannot hold. The reader is also fed raw snapshots with one thing
 * changed, which lets bytes reach it that the encoder refuses to write; on a refusal the caller's
 * set and header must stay as they were. Larger generated sets then drive the export in two steps,
 * encodeBody() and finish(), and roots taken over several chunks.
 */
#include "chain/utxo/UtxoSnapshot.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "chain/utxo/UtxoRoot.h"
#include "consensus/Block.h"
#include "pow/sha3_digest.h"
#include "support/test_data.h"
#include "utxo_fixtures.h"

namespace {

using orvane::test::errorOf;
using orvane::test::RawEntry;
using orvane::test::RawSnapshot;

std::string bytesOfHex(const std::string& hex) {
    const auto bytes = orvane::test::unhex(hex);
    return {bytes.begin(), bytes.end()};
}

// The reader's output before a call: a refusal must leave exactly this.
const UTXOSet kUntouchedSet = {{{std::string(64, '9'), 3}, {42, "sentinel", 1, false, false}}};
// Height 77 and count 5 occur in none of the refused snapshots, so a field written before the
// refusal shows up.
const UtxoSnapshot::Header kUntouchedHeader{77, "old hash", "old root", 5};

void expectUntouched(const UTXOSet& out, const UtxoSnapshot::Header& header, const std::string& label) {
    EXPECT_EQ(out, kUntouchedSet) << label;
    EXPECT_EQ(header.height, kUntouchedHeader.height) << label;
    EXPECT_EQ(header.blockHash, kUntouchedHeader.blockHash) << label;
    EXPECT_EQ(header.utxoRoot, kUntouchedHeader.utxoRoot) << label;
    EXPECT_EQ(header.entryCount, kUntouchedHeader.entryCount) << label;
}

// Refused, with the output as it was.
void expectRefused(const std::string& bytes, const std::string& label) {
    // Starting from the sentinels and not from empty objects also catches a reader that clears its
    // output on failure.
    UTXOSet out = kUntouchedSet;
    UtxoSnapshot::Header header = kUntouchedHeader;
    EXPECT_FALSE(UtxoSnapshot::decode(bytes, out, header)) << label;
    expectUntouched(out, header, label);
}

std::string txidOf(char digit) { return std::string(64, digit); }

// Three valid entries under an anchor at height 10, in map order.
RawSnapshot threeEntrySnapshot() {
    RawSnapshot snapshot;
    // The flags are 1 for coinbase, 2 for change and 0 for neither. An entry takes 51 bytes plus
    // its owner's length, so with the 78-byte header the whole is 78 + 91 + 52 + 91 = 312 bytes.
    snapshot.entries = {
        {txidOf('1'), 0, 5000000000, std::string(40, 'a'), {}, 3, 1},
        {txidOf('1'), 1, 7, "b", {}, 10, 2},
        {txidOf('2'), 0, 9, std::string(40, 'c'), {}, 0, 0},
    };
    return snapshot;
}

// The generator's snapshots: the encoder writes exactly their bytes and the
// reader gives back their sets.
TEST(UtxoSnapshot, MatchesIndependentlyEncodedSnapshots) {
    const auto known = orvane::test::readJson("utxo_known_answers.json");
    ASSERT_FALSE(known.at("snapshots").empty());
    for (const auto& c : known.at("snapshots")) {
        const std::string name = c.at("name");
        const UTXOSet set = orvane::test::utxoSetFromJson(c.at("entries"));
        const std::string expected = bytesOfHex(c.at("bytes"));
        EXPECT_EQ(UtxoSnapshot::encode(c.at("height"), c.at("blockHash"), c.at("root"), set), expected) << name;

        // Starts with the sentinel entry, so the comparison with set also shows that a successful
        // read replaces the old contents and does not add to them.
        UTXOSet out = kUntouchedSet;
        UtxoSnapshot::Header header;
        ASSERT_TRUE(UtxoSnapshot::decode(expected, out, header)) << name;
        EXPECT_EQ(out, set) << name;
        EXPECT_EQ(header.height, c.at("height").get<int32_t>()) << name;
        EXPECT_EQ(header.blockHash, c.at("blockHash").get<std::string>()) << name;
        EXPECT_EQ(header.utxoRoot, c.at("root").get<std::string>()) << name;
        EXPECT_EQ(header.entryCount, set.size()) << name;
    }
}

TEST(UtxoSnapshot, ReadsIdsAndHashesBackAsLowerCaseHex) {
    const UTXOSet set = {{{txidOf('A'), 0}, {1, "o", 0, false, false}}};
    const std::string root = UtxoRoot::calculateUtxoRoot(set);
    UTXOSet out;
    UtxoSnapshot::Header header;
    // The format holds raw bytes, so letter case is lost on the way. The root still matches,
    // because its leaves are built from the decoded bytes too.
    ASSERT_TRUE(UtxoSnapshot::decode(UtxoSnapshot::encode(0, std::string(64, 'F'), root, set), out, header));
    EXPECT_EQ(out.begin()->first.txid, txidOf('a'));
    EXPECT_EQ(header.blockHash, std::string(64, 'f'));
}

// Each case is valid but for the one rule it names (its root is the root of
// its own entries), so a missing check cannot hide behind another.
TEST(UtxoSnapshot, RefusesDamagedSnapshots) {
    constexpr uint64_t kMaxSupply = Block::MAX_SUPPLY;
    // In the sum case the amounts total the supply plus 1 while each alone is within it. A count
    // of 4 asks for an entry that is not there, and a count of 2 leaves the third entry's bytes
    // over. Flags 3 means coinbase and change at once, and 4 is a bit that neither uses.
    const struct {
        const char* label;
        std::function<void(RawSnapshot&)> damage;
    } cases[] = {
        {"magic", [](RawSnapshot& s) { s.magic = "OUTY"; }},
        {"version 0", [](RawSnapshot& s) { s.version = 0; }},
        {"version 2", [](RawSnapshot& s) { s.version = 2; }},
        {"anchor height 2^31", [](RawSnapshot& s) { s.height = 0x80000000u; }},
        {"count above the limit", [](RawSnapshot& s) { s.count = 10000001; }},
        {"count one above the entries", [](RawSnapshot& s) { s.count = 4; }},
        {"count one below the entries", [](RawSnapshot& s) { s.count = 2; }},
        {"a byte after the last entry", [](RawSnapshot& s) { s.trailing = "x"; }},
        {"output index 2^31", [](RawSnapshot& s) { s.entries[1].index = 0x80000000u; }},
        {"amount 0", [](RawSnapshot& s) { s.entries[1].amount = 0; }},
        {"amount above the supply", [&](RawSnapshot& s) { s.entries[1].amount = kMaxSupply + 1; }},
        {"amounts adding up above the supply",
         [&](RawSnapshot& s) { s.entries[2].amount = kMaxSupply - 5000000000 - 7 + 1; }},
        {"owner length 0", [](RawSnapshot& s) { s.entries[1].owner.clear(); }},
        {"owner length 41", [](RawSnapshot& s) { s.entries[0].owner = std::string(41, 'a'); }},
        {"flags 3", [](RawSnapshot& s) { s.entries[2].flags = 3; }},
        {"flags 4", [](RawSnapshot& s) { s.entries[2].flags = 4; }},
        {"entry height above the anchor", [](RawSnapshot& s) { s.entries[1].height = 11; }},
        {"repeated outpoint", [](RawSnapshot& s) { s.entries.push_back(s.entries[1]); }},
        {"repeated outpoint out of order", [](RawSnapshot& s) { s.entries.push_back(s.entries[0]); }},
        {"root of other entries", [](RawSnapshot& s) { s.root = std::string(64, '0'); }},
        {"root off by one bit", [](RawSnapshot& s) {
             // A root set here replaces the one otherwise worked out from the entries, so only the
             // header is wrong. The last digit becomes 1 if it was 0, and 0 if it was anything
             // else, so it always differs.
             std::string root = s.entriesRoot();
             root[63] = root[63] == '0' ? '1' : '0';
             s.root = root;
         }},
    };
    {
        UTXOSet out;
        UtxoSnapshot::Header header;
        // If the base snapshot were itself refused, the cases below would pass for the wrong
        // reason.
        ASSERT_TRUE(UtxoSnapshot::decode(threeEntrySnapshot().bytes(), out, header)) << "the base case is valid";
    }
    for (const auto& c : cases) {
        RawSnapshot snapshot = threeEntrySnapshot();
        c.damage(snapshot);
        expectRefused(snapshot.bytes(), c.label);
    }
}

TEST(UtxoSnapshot, RefusesEveryTruncation) {
    const std::string whole = threeEntrySnapshot().bytes();
    // Runs from the empty string to one byte short of the whole, so cuts fall in the header,
    // inside fields and between entries. In the last case the remaining entries are intact, but
    // the header's count of 3 no longer fits.
    for (size_t length = 0; length < whole.size(); ++length) {
        expectRefused(whole.substr(0, length), "cut at " + std::to_string(length));
    }
}

// The limits themselves are allowed.
TEST(UtxoSnapshot, AcceptsValuesAtTheirLimits) {
    // Several of these sit right beside a refused case: index 2^31 - 1 is the largest int32_t, the
    // third amount brings the total to exactly the supply, and height 10 equals the anchor's.
    // Order is no rule of the format, so swapped entries are accepted.
    const struct {
        const char* label;
        std::function<void(RawSnapshot&)> edit;
    } cases[] = {
        {"no entries", [](RawSnapshot& s) { s.entries.clear(); }},
        {"anchor height 2^31 - 1", [](RawSnapshot& s) { s.height = 0x7fffffffu; }},
        {"output index 2^31 - 1", [](RawSnapshot& s) { s.entries[1].index = 0x7fffffffu; }},
        {"amounts adding up to the supply",
         [](RawSnapshot& s) { s.entries[2].amount = Block::MAX_SUPPLY - 5000000000 - 7; }},
        {"one-character owner", [](RawSnapshot& s) { s.entries[0].owner = "z"; }},
        {"entry height equal to the anchor's", [](RawSnapshot& s) { s.entries[2].height = 10; }},
        {"entries out of order", [](RawSnapshot& s) { std::swap(s.entries[0], s.entries[2]); }},
    };
    for (const auto& c : cases) {
        RawSnapshot snapshot = threeEntrySnapshot();
        c.edit(snapshot);
        UTXOSet out;
        UtxoSnapshot::Header header;
        EXPECT_TRUE(UtxoSnapshot::decode(snapshot.bytes(), out, header)) << c.label;
        EXPECT_EQ(out.size(), snapshot.entries.size()) << c.label;
        EXPECT_EQ(header.entryCount, snapshot.entries.size()) << c.label;
    }
}

TEST(UtxoSnapshot, EncoderRefusesWhatTheFormatCannotCarry) {
    const std::string owner(40, 'c');
    const std::string txid = txidOf('5');
    // The encoder gives one message for every malformed entry, even where the root calculation
    // reports bad hex with messages of its own.
    const struct {
        const char* label;
        UTXOPointer outpoint;
        UTXOInfo output;
    } entries[] = {
        {"amount 0", {txid, 0}, {0, owner, 1, false, false}},
        {"41-character owner", {txid, 0}, {1, owner + "c", 1, false, false}},
        {"empty owner", {txid, 0}, {1, "", 1, false, false}},
        {"negative height", {txid, 0}, {1, owner, -1, false, false}},
        {"negative index", {txid, -1}, {1, owner, 1, false, false}},
        {"coinbase and change", {txid, 0}, {1, owner, 1, true, true}},
        {"31-byte txid", {std::string(62, '5'), 0}, {1, owner, 1, false, false}},
        {"odd-length txid", {std::string(63, '5'), 0}, {1, owner, 1, false, false}},
        {"non-hex txid", {std::string(63, '5') + "g", 0}, {1, owner, 1, false, false}},
    };
    const std::string hash(64, 'e');
    for (const auto& c : entries) {
        // The bad entry sorts after a valid one, so a check of the first entry alone would miss
        // it.
        UTXOSet set = {{{txidOf('1'), 0}, {1, owner, 1, false, false}}};
        set[c.outpoint] = c.output;
        EXPECT_EQ(errorOf([&] { (void)UtxoSnapshot::encode(1, hash, hash, set); }), "Malformed UTXO cannot be exported")
            << c.label;
        EXPECT_EQ(errorOf([&] { (void)UtxoSnapshot::encodeBody(set); }), "Malformed UTXO cannot be exported")
            << c.label;
    }

    const std::string badHashes[] = {std::string(62, 'e'), std::string(66, 'e'), std::string(63, 'e') + "x", ""};
    for (const std::string& bad : badHashes) {
        EXPECT_EQ(errorOf([&] { (void)UtxoSnapshot::encode(1, bad, hash, {}); }), "Invalid snapshot anchor hash") << bad;
        EXPECT_EQ(errorOf([&] { (void)UtxoSnapshot::encode(1, hash, bad, {}); }), "Invalid snapshot anchor hash") << bad;
        // finish() takes only the block hash, since the body already carries its root.
        EXPECT_EQ(errorOf([&] { (void)UtxoSnapshot::finish(UtxoSnapshot::encodeBody({}), 1, bad); }),
                  "Invalid snapshot anchor hash")
            << bad;
    }
}

// `count` entries with hash-like ids, owners of every allowed length and
// every kind of output, two outputs per id.
UTXOSet spreadSet(size_t count) {
    UTXOSet set;
    // Indexes 0 to 2 never collide with 7, so a pass adds two entries unless count is reached
    // after the first: for count 5, passes 0 and 1 add four and pass 2 adds one. Testing i % 5
    // against 1 and 2 keeps both flags from being set together. Heights stay at 49 or less, below
    // the anchor of 60 used in the tests.
    for (size_t i = 0; set.size() < count; ++i) {
        const std::string txid = PoWOrV::sha3Hex("entry " + std::to_string(i));
        const std::string owner(1 + i % 40, static_cast<char>('a' + i % 26));
        set[{txid, static_cast<int32_t>(i % 3)}] = {static_cast<int64_t>(1 + i), owner, static_cast<int32_t>(i % 50),
                                                    i % 5 == 1, i % 5 == 2};
        if (set.size() < count) set[{txid, 7}] = {2, owner, 0, false, false};
    }
    return set;
}

// The export takes the root from the entries it wrote, hashed in chunks on
// several threads; the reader does so when the entries stand in order. At
// sizes around the chunks' edges both give the root of the set itself and
// the exact bytes of the plain encoder.
TEST(UtxoSnapshot, RootTakenFromTheWrittenEntriesIsTheSetsRoot) {
    const std::string hash(64, 'e');
    // Around one and two chunks of 4096 entries, the sizes lie one below, exactly at and one above
    // the edge; 3 * 4096 + 5 is three full chunks and a short fourth.
    for (const size_t count : {0, 1, 2, 3, 4095, 4096, 4097, 8191, 8192, 8193, 3 * 4096 + 5}) {
        const UTXOSet set = spreadSet(count);
        const std::string root = UtxoRoot::calculateUtxoRoot(set);
        UtxoSnapshot::Body body = UtxoSnapshot::encodeBody(set);
        EXPECT_EQ(body.utxoRoot, root) << count;
        // The body is moved into finish(), so its root has to be compared before this call.
        const std::string bytes = UtxoSnapshot::finish(std::move(body), 60, hash);
        EXPECT_EQ(bytes, UtxoSnapshot::encode(60, hash, root, set)) << count;

        UTXOSet read;
        UtxoSnapshot::Header header;
        ASSERT_TRUE(UtxoSnapshot::decode(bytes, read, header)) << count;
        EXPECT_EQ(read, set) << count;
        std::string wrongRoot = bytes;
        // The root fills bytes 42 to 73 of the 78-byte header, before the four-byte count, so this
        // flips the lowest bit of the root's last byte.
        wrongRoot[UtxoSnapshot::HEADER_SIZE - 5] ^= 1;
        EXPECT_FALSE(UtxoSnapshot::decode(wrongRoot, read, header)) << count;
    }

    // An upper-case id sorts apart from its bytes; the root follows the map.
    UTXOSet mixed = spreadSet(5000);
    // As text, A (0x41) sorts before a (0x61), so this id comes ahead of one starting with a0,
    // although its byte 0xAA is above 0xA0. Leaves sorted by bytes would give a different root.
    mixed[{std::string(64, 'A'), 0}] = {5, "owner", 1, false, false};
    EXPECT_EQ(UtxoSnapshot::encodeBody(mixed).utxoRoot, UtxoRoot::calculateUtxoRoot(mixed));
}

// Entries out of order over several chunks: the reader takes the root from
// the set it built, which the header names.
TEST(UtxoSnapshot, ReadsEntriesOutOfOrderOverSeveralChunks) {
    RawSnapshot snapshot;
    for (const auto& [outpoint, output] : spreadSet(9000)) {
        snapshot.entries.push_back({outpoint.txid, static_cast<uint32_t>(outpoint.outputIndex),
                                    static_cast<uint64_t>(output.amount), output.owner, {},
                                    static_cast<uint32_t>(output.height),
                                    static_cast<uint8_t>(output.isCoinbase ? 1 : output.isChange ? 2 : 0)});
    }
    // The entries reach height 49, which the default anchor height of 10 would not allow.
    snapshot.height = 60;
    // With chunks of 4096, position 10 lies in the first and 8500 in the third, so the order is
    // broken in chunks that do not touch.
    std::swap(snapshot.entries[10], snapshot.entries[8500]);
    UTXOSet read;
    UtxoSnapshot::Header header;
    ASSERT_TRUE(UtxoSnapshot::decode(snapshot.bytes(), read, header));
    EXPECT_EQ(read, spreadSet(9000));
}

}  // namespace
