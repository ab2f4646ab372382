/*
 * Pins the byte layout and the refusal rules of the chain messages: tip info with its optional
 * checkpoint, inventory, block requests, compressed blocks, block containers and peer lists.
 * Expected bytes are written as hex, with integers big-endian, and tables send good and bad
 * payloads through the same parser. Refusal takes two forms: the parsers of small messages and the
 * encoders of blocks and containers return false or an empty optional, while the decoders of
 * compressed and container data raise an error whose text errorOf hands back.
 */
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/wire/ChainDataWire.h"
#include "support/test_data.h"

namespace {

using namespace orvane::net;
using orvane::test::errorOf;
using orvane::test::unhex;

// Copies by iterator range, so zero bytes inside the payload survive; building from a C string
// would stop at the first one.
std::string bytesOf(const std::string& hex) {
    const std::vector<uint8_t> raw = unhex(hex);
    return {raw.begin(), raw.end()};
}

// Travels as 64 characters of text and not as 32 raw bytes, hence the length field 0040 in the
// payloads below.
const std::string kHash = "00000000a1b2c3d4e5f60718293a4b5c6d7e8f900112233445566778899aabbc";

// ---- Tip info --------------------------------------------------------------------------

TEST(TipInfoTest, SerialisesHeightLengthAndHashBigEndian) {
    // An empty chain is height -1, which is ffffffff in two's complement, with hash length 0: six
    // bytes in all. A real tip takes 4 + 2 + 64 = 70.
    EXPECT_EQ(serializeLatestBlockInfo(-1, ""), bytesOf("ffffffff0000"));
    EXPECT_EQ(serializeLatestBlockInfo(0x01020304, kHash), bytesOf("010203040040") + kHash);
    EXPECT_EQ(serializeLatestBlockInfo(7, kHash).size(), kTipInfoBytes);
}

TEST(TipInfoTest, ParsesOnlyCanonicalTipInfo) {
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        int height;  // what the parse leaves in the height; 99 = untouched
        std::string hash;
    };
    // One byte short of the six that hold height and hash length.
    const std::string head5 = bytesOf("0000000500");
    // The failing rows also fix how far a refused parse gets. Under six bytes nothing is written;
    // a length over 64, or one that disagrees with the bytes present, leaves the height set and
    // the hash empty; a bad combination or a bad hash leaves both set. A caller must therefore
    // check the result before using either output.
    const std::vector<Case> cases = {
        {"empty chain", bytesOf("ffffffff0000"), true, -1, ""},
        {"real tip", bytesOf("000000050040") + kHash, true, 5, kHash},
        {"height 0", bytesOf("000000000040") + kHash, true, 0, kHash},
        {"five bytes", head5, false, 99, ""},
        {"length 65", bytesOf("000000050041") + kHash + "0", false, 5, ""},
        {"one byte too many", bytesOf("000000050040") + kHash + "0", false, 5, ""},
        {"one byte too few", bytesOf("000000050040") + kHash.substr(1), false, 5, ""},
        {"empty chain with a hash", bytesOf("ffffffff0040") + kHash, false, -1, kHash},
        {"height -2 without a hash", bytesOf("fffffffe0000"), false, -2, ""},
        {"real height without a hash", bytesOf("000000050000"), false, 5, ""},
        {"short hash", bytesOf("00000005003f") + kHash.substr(1), false, 5, kHash.substr(1)},
        {"upper-case hash", bytesOf("000000050040") + "A" + kHash.substr(1), false, 5, "A" + kHash.substr(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No payload in the table carries 99, so finding it afterwards proves that the height was
        // not written.
        int height = 99;
        std::string hash;
        EXPECT_EQ(parseLatestBlockInfo(c.payload, height, hash), c.ok);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(hash, c.hash);
    }
}

TEST(TipInfoTest, CheckpointIsAppendedOnlyWhenOneTo4096Bytes) {
    const std::string info = serializeLatestBlockInfo(5, kHash);
    EXPECT_EQ(appendCheckpoint(info, ""), info);
    EXPECT_EQ(appendCheckpoint(info, "x"), info + "CGAI/1\nx");
    // 70 bytes of tip info, 7 of tag and the checkpoint itself. One byte more and the checkpoint
    // is left out whole, not cut to fit.
    EXPECT_EQ(appendCheckpoint(info, std::string(4096, 'c')).size(), 70u + 7u + 4096u);
    EXPECT_EQ(appendCheckpoint(info, std::string(4097, 'c')), info);
}

TEST(TipInfoTest, SplitsACheckpointOnlyWithinItsLengthsAndAfterItsTag) {
    const std::string info = serializeLatestBlockInfo(5, kHash);
    struct Case {
        const char* name;
        std::string payload;
        std::optional<std::string> checkpoint;
    };
    const std::vector<Case> cases = {
        {"plain", info, std::nullopt},
        {"tag without a checkpoint", info + "CGAI/1\n", std::nullopt},
        {"one byte", info + "CGAI/1\nz", "z"},
        {"4096 bytes", info + "CGAI/1\n" + std::string(4096, 'c'), std::string(4096, 'c')},
        {"4097 bytes", info + "CGAI/1\n" + std::string(4097, 'c'), std::nullopt},
        {"other tag", info + "CGAI/2\nz", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TipReport report = splitTipReport(c.payload);
        EXPECT_EQ(report.checkpoint, c.checkpoint);
        // When no checkpoint is split off, the whole payload stays in info, tag included. Judging
        // those extra bytes is left to the tip parser, which refuses trailing data.
        EXPECT_EQ(report.info, c.checkpoint ? info : c.payload);
    }
}

// ---- INV and GET_DATA -------------------------------------------------------------------

TEST(InventoryTest, EncodesTheMarkerAndTheHash) {
    // The marker is a literal of its own, joined at run time; written in one literal, the hex
    // escape would swallow the hash digits after it.
    EXPECT_EQ(encodeInventory(kHash), "\x01" + kHash);
    EXPECT_FALSE(errorOf([] { (void)encodeInventory("ABC"); }).empty());
}

TEST(InventoryTest, AcceptsOnlyTheMarkerAndLowercaseHex) {
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
    };
    // A valid payload is 1 + 64 = 65 bytes. Each bad row changes one thing, so a row that fails
    // points to a single rule.
    const std::vector<Case> cases = {
        {"valid", "\x01" + kHash, true},
        {"upper-case digit", "\x01" + kHash.substr(0, 63) + "C", false},
        {"non-hex", "\x01" + kHash.substr(0, 63) + "g", false},
        {"marker 2", "\x02" + kHash, false},
        {"64 bytes", "\x01" + kHash.substr(1), false},
        {"66 bytes", "\x01" + kHash + "0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hash = parseInventory(c.payload);
        EXPECT_EQ(hash.has_value(), c.ok);
        if (hash) {
            EXPECT_EQ(*hash, kHash);
        }
    }
}

// ---- Block requests ------------------------------------------------------------------------

TEST(BlockRequestTest, RangeRequestsAreFourOrEightBytes) {
    // A count of -5 travels as fffffffb and comes back unchanged: the parser judges the length
    // only, and bringing the count into range is left to servedBatchCount.
    EXPECT_EQ(encodeBlockRangeRequest(0x01020304, -5), bytesOf("01020304fffffffb"));
    const auto full = parseBlockRangeRequest(bytesOf("01020304fffffffb"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->start, 0x01020304);
    EXPECT_EQ(full->count, -5);
    // Only the top bit is set, which shows that the sign survives. The absent count comes back as
    // an empty optional, distinct from a count of 0.
    const auto startOnly = parseBlockRangeRequest(bytesOf("80000000"));
    ASSERT_TRUE(startOnly);
    EXPECT_EQ(startOnly->start, INT32_MIN);
    EXPECT_FALSE(startOnly->count);
    // The odd lengths lie one byte to either side of the two accepted sizes, 4 and 8.
    for (size_t length : {0u, 3u, 5u, 7u, 9u}) {
        EXPECT_FALSE(parseBlockRangeRequest(std::string(length, '\0'))) << length;
    }
}

TEST(BlockRequestTest, ServedCountIsClampedToOneThrough256) {
    struct Case {
        std::optional<int32_t> asked;
        int32_t served;
    };
    // Only an absent count takes the fallback of 64. An explicit 0 is a request and is raised to
    // 1.
    for (const Case& c : std::vector<Case>{{0, 1}, {-5, 1}, {INT32_MIN, 1}, {1, 1}, {255, 255}, {256, 256},
                                           {257, 256}, {1000, 256}, {INT32_MAX, 256}, {std::nullopt, 64}}) {
        EXPECT_EQ(servedBatchCount(c.asked, 64), c.served) << (c.asked ? *c.asked : -999);
    }
}

TEST(BlockRequestTest, SingleBlockRequestsAreExactlyFourBytes) {
    EXPECT_EQ(encodeBlockIndexRequest(258), bytesOf("00000102"));
    // A successful parse does not make the index a valid height; -1 passes through, so the caller
    // still has to check the range.
    EXPECT_EQ(parseBlockIndexRequest(bytesOf("ffffffff")), -1);
    EXPECT_FALSE(parseBlockIndexRequest(bytesOf("000001")));
    EXPECT_FALSE(parseBlockIndexRequest(bytesOf("0000000100")));
}

// ---- LZ4 and single blocks ------------------------------------------------------------------

TEST(Lz4Test, DecompressesOnlyToExactlyTheAnnouncedSize) {
    // 1004 bytes, so the sizes 1003 and 1005 below miss by one in each direction.
    const std::string raw = std::string(1000, 'a') + "tail";
    const auto compressed = compressLz4(raw);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(decompressLz4Exact(*compressed, static_cast<uint32_t>(raw.size())), raw);
    EXPECT_FALSE(errorOf([&] { (void)decompressLz4Exact(*compressed, 1003); }).empty());
    EXPECT_FALSE(errorOf([&] { (void)decompressLz4Exact(*compressed, 1005); }).empty());
    EXPECT_FALSE(errorOf([&] { (void)decompressLz4Exact("", 1); }).empty());
}

// An LZ4 length byte adds at most 255 bytes of output, so ten compressed bytes can yield only
// about 2.5 KB, far below the announced size.
TEST(Lz4Test, RefusesASizeTheCompressedBytesCannotHoldBeforeAllocating) {
    // 4 GiB announced for ten bytes would otherwise be allocated first.
    EXPECT_EQ(errorOf([] { (void)decompressLz4Exact(std::string(10, '\0'), UINT32_MAX); }),
              "Announced size cannot come from the compressed data");
    // The best ratio LZ4 reaches stays inside the bound.
    const std::string zeros(kMaxBlockBytes, '\0');
    // A single repeated byte is what LZ4 packs tightest. A bound set too low would refuse this
    // full-size block, which is legal.
    const auto compressed = compressLz4(zeros);
    ASSERT_TRUE(compressed);
    EXPECT_EQ(decompressLz4Exact(*compressed, kMaxBlockBytes), zeros);
}

TEST(BlockDataTest, CarriesTheRawSizeBeforeTheCompressedBlock) {
    const std::string raw = "ORVB-block-bytes";
    const auto payload = encodeBlockData(raw);
    ASSERT_TRUE(payload);
    // The text is 16 bytes long, 0x10. The prefix holds the size before compression, which the
    // decoder needs to set up its output.
    EXPECT_EQ(payload->substr(0, 4), bytesOf("00000010"));
    EXPECT_EQ(decodeBlockData(*payload), raw);
    EXPECT_FALSE(encodeBlockData(""));
    EXPECT_FALSE(encodeBlockData(std::string(kMaxBlockBytes + 1, 'b')));
    // Keeps the genuine compressed bytes and swaps only the size, first for 0 and then for
    // 0x01000001, one byte above 16 MiB.
    EXPECT_EQ(errorOf([&] { (void)decodeBlockData(bytesOf("00000000") + payload->substr(4)); }),
              "Invalid block size in block payload");
    EXPECT_EQ(errorOf([&] { (void)decodeBlockData(bytesOf("01000001") + payload->substr(4)); }),
              "Invalid block size in block payload");
    EXPECT_EQ(errorOf([] { (void)decodeBlockData(bytesOf("000010")); }), "Block payload too short");
}

// ---- Block containers -----------------------------------------------------------------------

TEST(BlockContainerTest, BuildsCountAndLengthPrefixedEntries) {
    BlockContainerBuilder builder;
    ASSERT_TRUE(builder.append("ab"));
    ASSERT_TRUE(builder.append("cde"));
    EXPECT_FALSE(builder.append(""));
    // The refused empty block leaves no trace: the count stays 2 and the finished bytes hold just
    // the two entries.
    EXPECT_EQ(builder.count(), 2u);
    const std::string container = builder.finish();
    // The first two literals join into the count and the first length. The total is 4 + (4 + 2) +
    // (4 + 3) = 17 bytes, the 00000011 that the wrapper announces below.
    EXPECT_EQ(container, bytesOf("00000002" "00000002") + "ab" + bytesOf("00000003") + "cde");
    EXPECT_EQ(BlockContainerBuilder().finish(), bytesOf("00000000"));

    const auto wrapped = wrapContainer(container);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->substr(0, 4), bytesOf("00000011"));
    EXPECT_EQ(decodeBlockContainer(unwrapContainer(*wrapped)), (std::vector<std::string>{"ab", "cde"}));
}

TEST(BlockContainerTest, StopsAt256BlocksAndBefore32MiB) {
    BlockContainerBuilder many;
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(many.append("b"));
    EXPECT_FALSE(many.append("b"));
    EXPECT_EQ(many.count(), 256u);

    // 4 + (4 + 16 MiB) fits; a second full block would pass 32 MiB by 12 bytes.
    const std::string full(kMaxBlockBytes, 'f');
    BlockContainerBuilder large;
    ASSERT_TRUE(large.append(full));
    EXPECT_FALSE(large.append(full));
    // The first block leaves 32 MiB - (16 MiB + 8) = 16 MiB - 8, and this entry's length field
    // takes 4 more, so 16 MiB - 12 fills the container exactly. It also shows that a refused
    // append does not spoil the builder.
    ASSERT_TRUE(large.append(std::string(kMaxBlockBytes - 12, 'g')));
    EXPECT_EQ(large.finish().size(), kMaxContainerBytes);
    EXPECT_FALSE(BlockContainerBuilder().append(std::string(kMaxBlockBytes + 1, 'h')));
}

TEST(BlockContainerTest, RefusesMalformedContainers) {
    struct Case {
        const char* name;
        std::string container;
        const char* error;
    };
    // Each row passes the checks ahead of the one it aims at. The 257 entries come with 257 * 5
    // bytes, enough for a length and one byte each, so only the limit of 256 can refuse them. The
    // length rows carry at least one byte of data, as a bare length would already be too short for
    // the count.
    const std::vector<Case> cases = {
        {"count 257", bytesOf("00000101") + std::string(257 * 5, '\x01'), "Invalid block count in container"},
        {"count beyond the bytes", bytesOf("ffffffff"), "Invalid block count in container"},
        {"two announced, one there", bytesOf("00000002" "00000001") + "a", "Block container too short for its count"},
        {"length 0", bytesOf("00000001" "00000000") + "a", "Invalid block size in container"},
        {"length above 16 MiB", bytesOf("00000001" "01000001") + "a", "Invalid block size in container"},
        {"length past the end", bytesOf("00000001" "00000005") + "abc", "Block container entry truncated"},
        {"trailing byte", bytesOf("00000001" "00000001") + "ab", "Block container has trailing data"},
        {"no count", bytesOf("000000"), "Block container too short for its count"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { (void)decodeBlockContainer(c.container); }), c.error);
    }
}

TEST(BlockContainerTest, EveryTruncationOfAValidContainerIsRefused) {
    BlockContainerBuilder builder;
    ASSERT_TRUE(builder.append("first"));
    ASSERT_TRUE(builder.append("second"));
    const std::string container = builder.finish();
    // Stops one short of the full size, since the whole container is valid. The count and the
    // lengths fix the exact total, so no shorter prefix can pass for a complete container.
    for (size_t length = 0; length < container.size(); ++length) {
        EXPECT_FALSE(errorOf([&] { (void)decodeBlockContainer(container.substr(0, length)); }).empty()) << length;
    }
}

TEST(BlockContainerTest, RefusesOuterSizesOutsideFourBytesTo32MiB) {
    EXPECT_FALSE(wrapContainer("abc"));
    const auto compressed = compressLz4("abcd");
    ASSERT_TRUE(compressed);
    // The compressed bytes really hold four bytes, so the announced 3 is wrong as well as too
    // small. The text shows that the size rule refuses it, not the decompressor; 02000001 is one
    // byte above 32 MiB.
    EXPECT_EQ(errorOf([&] { (void)unwrapContainer(bytesOf("00000003") + *compressed); }),
              "Invalid block container size");
    EXPECT_EQ(errorOf([&] { (void)unwrapContainer(bytesOf("02000001") + *compressed); }),
              "Invalid block container size");
    EXPECT_EQ(errorOf([] { (void)unwrapContainer(bytesOf("00")); }), "Block container payload too short");
}

// ---- Peer lists ----------------------------------------------------------------------------------

TEST(PeerListTest, KeepsTheFirst20NonEmptyPieces) {
    EXPECT_TRUE(peerListPieces("").empty());
    // Doubled and outer bars yield empty pieces, which are dropped. Colons do not separate, so an
    // IPv6 address stays whole.
    EXPECT_EQ(peerListPieces("||192.0.2.1||2001:db8::1|"), (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
    std::string many;
    for (int i = 1; i <= 25; ++i) many += "|10.0.0." + std::to_string(i) + "|";
    const auto pieces = peerListPieces(many);
    ASSERT_EQ(pieces.size(), 20u);
    EXPECT_EQ(pieces.front(), "10.0.0.1");
    EXPECT_EQ(pieces.back(), "10.0.0.20");
}

}  // namespace
