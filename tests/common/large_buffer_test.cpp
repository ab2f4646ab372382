#include "common/LargeBuffer.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// Below and above the size at which huge pages are asked for.
TEST(LargeBuffer, IsAStringOfZeroBytesOfTheSizeAsked) {
    for (size_t size : {size_t{0}, size_t{100}, (size_t{2} << 20) + 4097}) {
        const std::string bytes = orvane::makeLargeZeroedString(size);
        EXPECT_EQ(bytes.size(), size);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; })) << size;
    }
}

}  // namespace
