// The light-wallet client's one-pass look at a peer's snapshot: its root must
// be the chain state's root of the same set, and it must refuse what the
// chain state's own snapshot reader refuses, before any set is built.
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/UtxoRoot.h"
#include "chain/UtxoSnapshot.h"
#include "common/CryptoUtils.h"
#include "consensus/Block.h"
#include "crypto/hex.h"
#include "net/SnapshotAnswer.h"
#include "net/StreamedUtxoRoot.h"

namespace {

constexpr int32_t kAnchorHeight = 500;

// A set of `count` outputs with random txids, indexes, amounts, owners, heights and flags.
UTXOSet randomSet(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    UTXOSet set;
    // The loop counts what the set holds, not what was drawn, so a repeated outpoint is made up
    // for and exactly `count` entries come out. The inner check can end a transaction early: with
    // a count of 2 and three outputs drawn first, the third is left out.
    while (set.size() < count) {
        std::vector<uint8_t> txid(32);
        for (uint8_t& byte : txid) byte = static_cast<uint8_t>(rng());
        const int outputs = 1 + static_cast<int>(rng() % 3);
        for (int index = 0; index < outputs && set.size() < count; ++index) {
            const uint32_t flags = rng() % 3;
            const std::string owner(1 + rng() % 40, static_cast<char>('a' + rng() % 26));
            // Indexes run 0, 7, 14, so one txid can own several outpoints that differ in the index
            // alone. Amounts start at 1 because an amount of 0 is refused in a snapshot.
            set.emplace(UTXOPointer{orvane::hex::encodeLower(txid), index * 7},
                        UTXOInfo{1 + static_cast<int64_t>(rng() % 1000000), owner,
                                 static_cast<int32_t>(rng() % (kAnchorHeight + 1)), flags == 1, flags == 2});
        }
    }
    return set;
}

// Feeds the set in its own iteration order, the order the root is taken in, with the booleans
// packed as 1 for coinbase and 2 for change. An empty set adds nothing and goes straight to
// finish().
std::string streamedRoot(const UTXOSet& set) {
    orvane::net::StreamedUtxoRoot root;
    for (const auto& [outpoint, output] : set) {
        const std::vector<uint8_t> txid = fromHex(outpoint.txid);
        root.addEntry(std::span<const uint8_t, 32>(txid.data(), 32), static_cast<uint32_t>(outpoint.outputIndex),
                      static_cast<uint64_t>(output.amount), output.owner, static_cast<uint32_t>(output.height),
                      static_cast<uint8_t>((output.isCoinbase ? 1 : 0) | (output.isChange ? 2 : 0)));
    }
    return root.finish();
}

TEST(StreamedUtxoRoot, GivesTheChainStateRootOfEverySetSize) {
    // Around every power of two that decides an odd level, and whole and part
    // chunks of 4096 leaves on either side of the carried levels.
    const size_t sizes[] = {0,    1,    2,    3,    4,    5,    7,    8,    9,    15,   16,   17,   31,
                            33,   100,  255,  257,  1023, 2049, 4095, 4096, 4097, 6000, 8191, 8192, 8193,
                            12288, 12289, 16384, 20481};
    // Size 12289 is three chunks of 4096 and one leaf left over, 20481 five chunks and one leaf;
    // size 0 holds both calculations to the same answer for an empty set. The size is also the
    // seed, so each failure can be repeated.
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        const UTXOSet set = randomSet(size, static_cast<uint32_t>(size));
        EXPECT_EQ(streamedRoot(set), UtxoRoot::calculateUtxoRoot(set));
    }
}

// A snapshot of a random set anchored at a block of kAnchorHeight, and that block.
struct AnchoredSnapshot {
    std::string bytes;
    Block anchor;
};

// The computed root goes into both the block and the encoded bytes, so the two agree until a case
// changes one side. The fixed seed keeps the entries, and with them the offsets that depend on
// owner lengths, the same from run to run.
AnchoredSnapshot anchoredSnapshot(size_t entries) {
    const UTXOSet set = randomSet(entries, 7);
    AnchoredSnapshot snapshot;
    snapshot.anchor.index = kAnchorHeight;
    snapshot.anchor.hash = std::string(63, 'a') + "b";
    snapshot.anchor.stateRoot = UtxoRoot::calculateUtxoRoot(set);
    snapshot.bytes = UtxoSnapshot::encode(kAnchorHeight, snapshot.anchor.hash, snapshot.anchor.stateRoot, set);
    return snapshot;
}

// Offsets in a snapshot with entries of 51 bytes plus their owners.
constexpr size_t kCountAt = 74;
// Follows the four count bytes at 74. Counted from the start of an entry, the txid is at 0, the
// output index at 32, the amount at 36, the owner's length at 44 and the owner at 46; the height
// and the flags come after the owner, at 46 and 50 plus its length.
constexpr size_t kFirstEntry = 78;

// Overwrites in place, most significant byte first: 501 in a width of 4 becomes 00 00 01 F5. The
// string never grows, so at + width must lie within it.
void putBE(std::string& bytes, size_t at, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * (width - 1 - i)));
}

// `entry` is the entry's offset, not its number. The casts come before the shift because char may
// be signed, and a byte of 0x80 or more would then spread its sign over the result.
size_t ownerLengthAt(const std::string& bytes, size_t entry) {
    return (static_cast<uint8_t>(bytes[entry + 44]) << 8) | static_cast<uint8_t>(bytes[entry + 45]);
}

const std::string kMalformed = "[LIGHT WALLET] Rejected malformed or unauthenticated UTXO snapshot.\n";
const std::string kOtherAnchor = "[LIGHT WALLET] Snapshot anchor does not match the verified tip block.\n";

// Each call opens and closes its own capture, since gtest allows only one capture of standard
// error at a time, and `log` is replaced, not appended to.
bool fits(const std::string& bytes, const Block& anchor, std::string& log) {
    testing::internal::CaptureStderr();
    const bool result = orvane::net::snapshotFitsAnchor(bytes, anchor);
    log = testing::internal::GetCapturedStderr();
    return result;
}

TEST(SnapshotAnswer, RefusesWhatTheSnapshotReaderRefusesAndAnotherAnchorsSnapshot) {
    const AnchoredSnapshot good = anchoredSnapshot(40);
    // With a first owner of 10 bytes the second entry would start at 78 + 51 + 10 = 139.
    const size_t second = kFirstEntry + 51 + ownerLengthAt(good.bytes, kFirstEntry);
    struct Case {
        const char* name;
        std::function<void(std::string&, Block&)> change;
        std::string log;  // empty: the snapshot fits
    };
    // Each case starts from the fitting snapshot. In the supply cases 10512000000000001 is too
    // much by itself, while 10512000000000000 is exceeded only once the other 39 entries, each at
    // least 1, are added.
    const std::vector<Case> cases = {
        {"the snapshot as exported", [](std::string&, Block&) {}, ""},
        {"another magic", [](std::string& b, Block&) { b[0] = 'X'; }, kMalformed},
        {"version 2", [](std::string& b, Block&) { b[5] = 2; }, kMalformed},
        {"a height of 2^31", [](std::string& b, Block&) { putBE(b, 6, 0x80000000u, 4); }, kMalformed},
        {"one entry more than there are", [](std::string& b, Block&) { putBE(b, kCountAt, 41, 4); }, kMalformed},
        {"one entry fewer, a trailing entry", [](std::string& b, Block&) { putBE(b, kCountAt, 39, 4); }, kMalformed},
        {"a trailing byte", [](std::string& b, Block&) { b.push_back('\0'); }, kMalformed},
        {"an amount of 0", [](std::string& b, Block&) { putBE(b, kFirstEntry + 36, 0, 8); }, kMalformed},
        {"an amount above the supply",
         [](std::string& b, Block&) { putBE(b, kFirstEntry + 36, 10512000000000001ULL, 8); }, kMalformed},
        {"amounts whose sum passes the supply",
         [](std::string& b, Block&) { putBE(b, kFirstEntry + 36, 10512000000000000ULL, 8); }, kMalformed},
        {"an output index of 2^31", [](std::string& b, Block&) { putBE(b, kFirstEntry + 32, 0x80000000u, 4); },
         kMalformed},
        {"flags of 3",
         [](std::string& b, Block&) { b[kFirstEntry + 50 + ownerLengthAt(b, kFirstEntry)] = 3; }, kMalformed},
        {"an entry above the anchor's height",
         [](std::string& b, Block&) { putBE(b, kFirstEntry + 46 + ownerLengthAt(b, kFirstEntry), 501, 4); },
         kMalformed},
        {"the first outpoint twice",
         [&](std::string& b, Block&) { b.replace(second, 36, b.substr(kFirstEntry, 36)); }, kMalformed},
        {"an owner of 41 bytes", [](std::string& b, Block&) { putBE(b, kFirstEntry + 44, 41, 2); }, kMalformed},
        {"a changed amount under the stated root", [](std::string& b, Block&) { b[kFirstEntry + 43] ^= 1; },
         kMalformed},
        {"another stated root", [](std::string& b, Block&) { b[42] ^= 1; }, kMalformed},
        {"an anchor at another height", [](std::string&, Block& a) { a.index = kAnchorHeight + 1; }, kOtherAnchor},
        {"an anchor with another hash", [](std::string&, Block& a) { a.hash = std::string(64, 'c'); }, kOtherAnchor},
        {"an anchor with another state root", [](std::string&, Block& a) { a.stateRoot = std::string(64, '0'); },
         kOtherAnchor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good.bytes;
        Block anchor = good.anchor;
        c.change(bytes, anchor);
        std::string log;
        EXPECT_EQ(fits(bytes, anchor, log), c.log.empty());
        EXPECT_EQ(log, c.log);
        // What is refused as malformed, the chain state's reader refuses too.
        UTXOSet parsed;
        UtxoSnapshot::Header header;
        // The other-anchor cases change only the block, which decode is never given, so there it
        // must accept the bytes.
        EXPECT_EQ(UtxoSnapshot::decode(bytes, parsed, header), c.log != kMalformed);
    }
}

TEST(SnapshotAnswer, RefusesEntriesOutOfSetOrderThatTheRootWouldHideAndEveryTruncation) {
    const AnchoredSnapshot good = anchoredSnapshot(3);
    std::string log;
    // The first two entries swapped: the same set, but not in the order the root is taken in.
    const size_t firstLength = 51 + ownerLengthAt(good.bytes, kFirstEntry);
    const size_t secondLength = 51 + ownerLengthAt(good.bytes, kFirstEntry + firstLength);
    std::string swapped = good.bytes;
    // The swapped pair fills the same span even when the owners differ in length, so the third
    // entry and the count stay valid and only the order is wrong.
    swapped.replace(kFirstEntry, firstLength + secondLength,
                    good.bytes.substr(kFirstEntry + firstLength, secondLength) +
                        good.bytes.substr(kFirstEntry, firstLength));
    EXPECT_FALSE(fits(swapped, good.anchor, log));
    EXPECT_EQ(log, kMalformed);

    // Runs from the empty string to one byte short of the whole, so it includes cuts exactly
    // between two entries, where only the count shows that something is missing.
    for (size_t cut = 0; cut < good.bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        EXPECT_FALSE(fits(good.bytes.substr(0, cut), good.anchor, log));
        EXPECT_EQ(log, kMalformed);
    }
}

}  // namespace
