#include <string>

#include <gtest/gtest.h>

#include "net/PeerKeys.h"

namespace {

struct TextCase {
    std::string input;
    std::string expected;
};

TEST(PeerKeys, NormalizeIpDropsTheMappedPrefixBeforeTheBrackets) {
    const TextCase cases[] = {
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"::ffff:0.0.0.0", "0.0.0.0"},
        {"::ffff:255.255.255.255", "255.255.255.255"},
        // IPv6 addresses that inet_ntop writes with the same first seven characters, but no IPv4 inside.
        {"::ffff:0:a00:1", "::ffff:0:a00:1"},
        {"::ffff:1:2:3:4", "::ffff:1:2:3:4"},
        {"::ffff:a00:1", "::ffff:a00:1"},
        {"::ffff:", "::ffff:"},
        // Not a dotted quad after the prefix: too few or many parts, a part above 255, a leading zero.
        {"::ffff:1.2.3", "::ffff:1.2.3"},
        {"::ffff:1.2.3.4.5", "::ffff:1.2.3.4.5"},
        {"::ffff:1.2.3.256", "::ffff:1.2.3.256"},
        {"::ffff:01.2.3.4", "::ffff:01.2.3.4"},
        {"::ffff:1..3.4", "::ffff:1..3.4"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[::ffff:192.0.2.1]", "::ffff:192.0.2.1"},  // the prefix test comes first
        {"192.0.2.1", "192.0.2.1"},
        {"[", "["},
        {"[]", ""},
        {"", ""},
    };
    for (const TextCase& c : cases) EXPECT_EQ(normalizeIp(c.input), c.expected) << c.input;
}

TEST(PeerKeys, MakePeerKeyBracketsIpv6Only) {
    EXPECT_EQ(makePeerKey("2001:db8::1", 9999), "[2001:db8::1]:9999");
    EXPECT_EQ(makePeerKey("::ffff:192.0.2.1", 5000), "192.0.2.1:5000");
    EXPECT_EQ(makePeerKey("[2001:db8::1]", 1), "[2001:db8::1]:1");
    EXPECT_EQ(makePeerKey("192.0.2.1", -1), "192.0.2.1:-1");
}

TEST(PeerKeys, KeyToIpTakesOnlyOneToFiveDigitsAsAPort) {
    const TextCase cases[] = {
        {"[2001:db8::1]:9999", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"192.0.2.1:9999", "192.0.2.1"},
        {"192.0.2.1:1", "192.0.2.1"},
        {"192.0.2.1:65535", "192.0.2.1"},
        {"192.0.2.1:123456", "192.0.2.1:123456"},  // six digits are no port
        {"192.0.2.1:x9", "192.0.2.1:x9"},
        {"192.0.2.1:", "192.0.2.1:"},
        {"192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1:8333", "192.0.2.1"},
        {"::ffff:0:a00:1", "::ffff:0:a00:1"},  // no IPv4 inside: a bare IPv6 address
        {"[::ffff:0:a00:1]:9999", "::ffff:0:a00:1"},
        {"::ffff:1:2:3:4", "::ffff:1:2:3:4"},
        {"[::ffff:192.0.2.1]:9999", "192.0.2.1"},
        {"[2001:db8::1", "[2001:db8::1"},  // no closing bracket: a bare address
        {"", ""},
    };
    for (const TextCase& c : cases) EXPECT_EQ(keyToIp(c.input), c.expected) << c.input;
}

TEST(PeerKeys, KeyToIpInvertsMakePeerKey) {
    for (const std::string ip : {"192.0.2.1", "2001:db8::1", "::1", "fe80::1:2:3", "::ffff:0:a00:1"}) {
        EXPECT_EQ(keyToIp(makePeerKey(ip, 9999)), ip);
        EXPECT_EQ(keyToIp(makePeerKey(ip, 65535)), ip);
    }
}

}  // namespace
