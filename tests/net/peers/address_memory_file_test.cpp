// The memory file of the address book: its lines, the lines it refuses, and
// every cut of a valid file.
#include <string>

#include <gtest/gtest.h>

#include "net/peers/AddressMemoryFile.h"

namespace {

using orvane::net::AddressMemories;
using orvane::net::AddressMemory;
using orvane::net::decodeAddressMemories;
using orvane::net::encodeAddressMemories;

TEST(AddressMemoryFileTest, RoundTripInAddressOrder) {
    const AddressMemories memories = {
        {"203.0.113.9", AddressMemory{true, 0, ""}},
        {"1.0.0.1", AddressMemory{false, 3, "100.1.0.0/16"}},
        {"2001:db8::7", AddressMemory{false, 255, "2001:db8::/32"}},
    };
    const std::string text = encodeAddressMemories(memories);
    EXPECT_EQ(text, "1.0.0.1 0 3 100.1.0.0/16\n2001:db8::7 0 255 2001:db8::/32\n203.0.113.9 1 0 -\n");
    EXPECT_EQ(decodeAddressMemories(text), memories);
}

TEST(AddressMemoryFileTest, LinesThatDoNotParseAreSkipped) {
    const struct {
        const char* line;
        bool kept;
    } cases[] = {
        {"203.0.113.9 1 0 -", true},
        {"203.0.113.9 1 0 -\r", false},          // a stray byte in the group
        {"203.0.113.9 1 0", false},              // a field short
        {"203.0.113.9 1 0 - extra", false},      // a field more
        {"203.0.113.9  1 0 -", false},           // two blanks
        {"host.example 1 0 -", false},           // no numeric address
        {"203.0.113.9:9999 1 0 -", false},
        {"203.0.113.9 2 0 -", false},            // handshake is 0 or 1
        {"203.0.113.9 1 -1 -", false},
        {"203.0.113.9 1 256 -", false},          // above the count kept
        {"203.0.113.9 1 7x -", false},
        {"203.0.113.9 1 0 10.0.0.0/16;rm", false},
        {"203.0.113.9 0 0 10.0.0.0/16", true},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(decodeAddressMemories(std::string(c.line) + "\n").size(), c.kept ? 1u : 0u);
    }
}

// A file cut anywhere (a copy cut short, a hand edit) never names an
// address that was not in it or turns a failed address into a vouched one.
TEST(AddressMemoryFileTest, ACutFileNamesNoOtherAddress) {
    const AddressMemories memories = {
        {"1.0.0.1", AddressMemory{false, 12, "100.1.0.0/16"}},
        {"203.0.113.9", AddressMemory{true, 1, ""}},
    };
    const std::string text = encodeAddressMemories(memories);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        SCOPED_TRACE(cut);
        for (const auto& [address, memory] : decodeAddressMemories(text.substr(0, cut))) {
            const auto original = memories.find(address);
            ASSERT_NE(original, memories.end());
            // A cut inside the last field may leave a shorter group or count
            // that still parses; the address and its handshake stay true.
            EXPECT_EQ(memory.handshake, original->second.handshake);
        }
    }
}

}  // namespace
