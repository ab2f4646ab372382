/*
 * Fixes the two keys that an address string is reduced to, a host key and a wider group key. IPv4
 * keeps the whole address and its /16, IPv6 its /64 and /32, and text that does not parse comes
 * back unchanged as both.
 */
#include "common/NetworkGroup.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

struct GroupCase {
    const char* address;
    const char* host;
    const char* group;
};

TEST(NetworkGroup, CountsIpv4ByAddressAndSlash16AndIpv6BySlash64AndSlash32) {
    const GroupCase cases[] = {
        {"10.1.2.3", "10.1.2.3", "10.1.0.0/16"},
        {"10.1.255.255", "10.1.255.255", "10.1.0.0/16"},
        {"10.2.0.1", "10.2.0.1", "10.2.0.0/16"},
        {"127.1.15.255", "127.1.15.255", "127.1.0.0/16"},
        {"::ffff:10.1.2.3", "10.1.2.3", "10.1.0.0/16"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8::/32"},
        {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64", "2001:db8::/32"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64", "2001:db8::/32"},
        {"2001:db9::1", "2001:db9::/64", "2001:db9::/32"},
        {"fd00::1:fff", "fd00::/64", "fd00::/32"},
        {"::1", "::/64", "::/32"},
        {"not an address", "not an address", "not an address"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(orvane::hostKey(c.address), c.host);
        EXPECT_EQ(orvane::networkGroup(c.address), c.group);
    }
}

TEST(NetworkGroup, EveryAddressOfOneSlash64IsOneHost) {
    const std::string first = orvane::hostKey("fd00::1:0");
    // Steps of 97 from 1 give 43 values up to 4075, one to three hex digits long, which change
    // nothing in the first 64 bits.
    for (int i = 1; i < 4096; i += 97) {
        char text[64];
        std::snprintf(text, sizeof text, "fd00::1:%x", i);
        EXPECT_EQ(orvane::hostKey(text), first) << text;
    }
}

}  // namespace
