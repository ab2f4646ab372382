/*
 * Checks that integers, text and length-prefixed runs are written in the requested byte order, and
 * that the reader gets the same values back. Writer output is compared with literal bytes first
 * and only then read, so an error made alike on both sides cannot cancel out. The reader keeps a
 * position that moves only on success; a read beyond the end throws the text passed with that
 * call.
 */
#include "common/ByteIO.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using orvane::ByteReader;
using orvane::ByteWriter;

TEST(ByteIO, WritesBothByteOrders) {
    ByteWriter writer;
    writer.writeLE<uint32_t>(0x01020304);
    writer.writeBE<uint32_t>(0x01020304);
    // In two's complement -2 is 0xfffe, so little-endian order puts fe before ff.
    writer.writeLE<int16_t>(-2);
    writer.writeBE<uint64_t>(0x1122334455667788ULL);
    writer.writeU8(0x7f);
    writer.writeString("ok");
    const std::vector<uint8_t> expected = {0x04, 0x03, 0x02, 0x01, 0x01, 0x02, 0x03, 0x04, 0xfe, 0xff, 0x11, 0x22,
                                           0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x7f, 'o',  'k'};
    EXPECT_EQ(writer.bytes(), expected);

    // Reads must follow the order and widths of the writes, because the bytes carry no type marks.
    ByteReader reader(writer.bytes());
    EXPECT_EQ(reader.readLE<uint32_t>("a"), 0x01020304u);
    EXPECT_EQ(reader.readBE<uint32_t>("b"), 0x01020304u);
    EXPECT_EQ(reader.readLE<int16_t>("c"), -2);
    EXPECT_EQ(reader.readBE<uint64_t>("d"), 0x1122334455667788ULL);
    EXPECT_EQ(reader.readU8("e"), 0x7f);
    EXPECT_EQ(reader.readString(2, "f"), "ok");
    EXPECT_TRUE(reader.atEnd());
}

TEST(ByteIO, PrefixedRunsCarryTheirLength) {
    ByteWriter writer;
    const std::vector<uint8_t> run = {9, 8, 7};
    writer.writePrefixedBE<uint16_t>(run);
    writer.writePrefixedLE<uint32_t>(run);
    // The 16-bit big-endian length 3 is 0, 3, and the 32-bit little-endian one is 3, 0, 0, 0. The
    // run follows unchanged in both.
    EXPECT_EQ(writer.bytes(), (std::vector<uint8_t>{0, 3, 9, 8, 7, 3, 0, 0, 0, 9, 8, 7}));

    // Each prefix carries runs up to its own maximum and refuses one byte more.
    const auto prefixed = [](size_t length, auto prefix, bool bigEndian) {
        using Prefix = decltype(prefix);
        // The prefix argument is used for its type alone; its value is ignored.
        ByteWriter out;
        const std::vector<uint8_t> data(length, 0x5a);
        if (bigEndian) out.writePrefixedBE<Prefix>(data);
        else out.writePrefixedLE<Prefix>(data);
        return out.take();
    };
    for (const bool bigEndian : {false, true}) {
        // 255 bytes of data and 1 of prefix make 256. At the maximum the prefix is all ff, so the
        // same checks hold for both byte orders.
        const std::vector<uint8_t> longest8 = prefixed(255, uint8_t{}, bigEndian);
        ASSERT_EQ(longest8.size(), 256u);
        EXPECT_EQ(longest8[0], 0xff);
        const std::vector<uint8_t> longest16 = prefixed(65535, uint16_t{}, bigEndian);
        ASSERT_EQ(longest16.size(), 65537u);
        EXPECT_EQ(longest16[0], 0xff);
        EXPECT_EQ(longest16[1], 0xff);
        // Cut to 8 bits, a length of 256 would be written as 0, and the reader would take the data
        // for whatever follows.
        EXPECT_THROW((void)prefixed(256, uint8_t{}, bigEndian), std::length_error);
        EXPECT_THROW((void)prefixed(65536, uint16_t{}, bigEndian), std::length_error);
    }
}

TEST(ByteIO, ReaderNeverReadsPastTheEnd) {
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7};
    for (size_t length = 0; length < 8; ++length) {
        // The span is a view on the first length bytes, so bytes must outlive the reader.
        ByteReader reader(std::span<const uint8_t>(bytes).first(length));
        if (length < 8) {
            try {
                (void)reader.readBE<uint64_t>("short read");
                ADD_FAILURE() << "read 8 bytes from " << length;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "short read");
            }
        }
        EXPECT_EQ(reader.position(), 0u) << "a refused read consumes nothing";
        // One byte too many is refused whole. The next line then still gets the full length, which
        // shows that nothing was consumed.
        EXPECT_THROW((void)reader.readBytes(length + 1, "x"), std::runtime_error);
        EXPECT_EQ(reader.readBytes(length, "x").size(), length);
        EXPECT_TRUE(reader.atEnd());
    }
}

}  // namespace
