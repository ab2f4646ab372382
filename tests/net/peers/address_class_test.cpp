/*
 * Checks how address text is reduced to one canonical spelling, sorted into kinds, matched against
 * the node's own addresses and refused for dialling. The first two tests need no state: they feed
 * text to the free functions, one from a table of boundary values and one from text with a NUL
 * inside or too many characters. The next two build an OwnAddresses object, which starts out with
 * the host's interface addresses and can hold one external address on top. The last test joins
 * both halves, since the reason for not dialling depends on the kind of address and on what the
 * OwnAddresses object holds.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "net/AddressClass.h"

namespace {

// One table row: the input text, its expected canonical form and the expected answer of each kind
// check. No row sets more than one of the five flags, so the kinds are expected not to overlap.
struct ClassCase {
    const char* text;
    const char* canonical;  // nullptr: not a numeric address
    bool loopback;
    bool unspecified;
    bool multicast;
    bool broadcast;
    bool linkLocal;
};

TEST(AddressClass, CanonicalFormAndKindOfEachAddress) {
    const ClassCase cases[] = {
        // text                       canonical              loop  unsp  mult  bcast link
        {"192.0.2.1",                 "192.0.2.1",           false, false, false, false, false},
        {"127.0.0.1",                 "127.0.0.1",           true,  false, false, false, false},
        {"127.0.0.11",                "127.0.0.11",          true,  false, false, false, false},
        {"127.255.255.254",           "127.255.255.254",     true,  false, false, false, false},
        {"126.255.255.255",           "126.255.255.255",     false, false, false, false, false},
        {"128.0.0.1",                 "128.0.0.1",           false, false, false, false, false},
        {"::1",                       "::1",                 true,  false, false, false, false},
        {"0:0:0:0:0:0:0:1",           "::1",                 true,  false, false, false, false},
        {"::2",                       "::2",                 false, false, false, false, false},
        {"::1:0",                     "::0.1.0.0",           false, false, false, false, false},
        {"::ffff:127.0.0.5",          "127.0.0.5",           true,  false, false, false, false},
        {"::FFFF:7f00:1",             "127.0.0.1",           true,  false, false, false, false},
        {"::ffff:192.0.2.7",          "192.0.2.7",           false, false, false, false, false},
        {"::ffff:0.0.0.0",            "0.0.0.0",             false, true,  false, false, false},
        {"::fffe:127.0.0.1",          "::fffe:7f00:1",       false, false, false, false, false},
        {"0.0.0.0",                   "0.0.0.0",             false, true,  false, false, false},
        {"0.0.0.1",                   "0.0.0.1",             false, false, false, false, false},
        {"::",                        "::",                  false, true,  false, false, false},
        {"0:0::0",                    "::",                  false, true,  false, false, false},
        {"224.0.0.1",                 "224.0.0.1",           false, false, true,  false, false},
        {"239.255.255.255",           "239.255.255.255",     false, false, true,  false, false},
        {"223.255.255.255",           "223.255.255.255",     false, false, false, false, false},
        {"240.0.0.1",                 "240.0.0.1",           false, false, false, false, false},
        {"::ffff:224.0.0.1",          "224.0.0.1",           false, false, true,  false, false},
        {"ff02::1",                   "ff02::1",             false, false, true,  false, false},
        {"fe00::1",                   "fe00::1",             false, false, false, false, false},
        {"255.255.255.255",           "255.255.255.255",     false, false, false, true,  false},
        {"255.255.255.254",           "255.255.255.254",     false, false, false, false, false},
        {"fe80::1",                   "fe80::1",             false, false, false, false, true},
        {"febf:ffff::1",              "febf:ffff::1",        false, false, false, false, true},
        {"fec0::1",                   "fec0::1",             false, false, false, false, false},
        {"fe7f::1",                   "fe7f::1",             false, false, false, false, false},
        {"2001:DB8:0:0:0:0:0:1",      "2001:db8::1",         false, false, false, false, false},
        // Not numeric addresses: none of the kinds, whatever they would name.
        {"",                          nullptr,               false, false, false, false, false},
        {"localhost",                 nullptr,               false, false, false, false, false},
        {"127.0.0.1:9999",            nullptr,               false, false, false, false, false},
        {"[::1]",                     nullptr,               false, false, false, false, false},
        {" 127.0.0.1",                nullptr,               false, false, false, false, false},
        {"127.0.0.1\n",               nullptr,               false, false, false, false, false},
        {"127.1",                     nullptr,               false, false, false, false, false},
        {"0177.0.0.1",                nullptr,               false, false, false, false, false},
        {"0x7f.0.0.1",                nullptr,               false, false, false, false, false},
        {"256.0.0.1",                 nullptr,               false, false, false, false, false},
        {"fe80::1%lo",                nullptr,               false, false, false, false, false},
        {"1:2:3:4:5:6:7:8:9",         nullptr,               false, false, false, false, false},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::string> canonical = canonicalAddress(c.text);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(canonical.has_value());
        } else {
            // An ASSERT, because the next line dereferences the optional; a failure here ends the
            // whole test, so later rows are not run.
            ASSERT_TRUE(canonical.has_value());
            EXPECT_EQ(*canonical, c.canonical);
        }
        EXPECT_EQ(isLoopbackAddress(c.text), c.loopback);
        EXPECT_EQ(isUnspecifiedAddress(c.text), c.unspecified);
        EXPECT_EQ(isMulticastAddress(c.text), c.multicast);
        EXPECT_EQ(isBroadcastAddress(c.text), c.broadcast);
        EXPECT_EQ(isLinkLocalAddress(c.text), c.linkLocal);
    }
}

TEST(AddressClass, TextWithEmbeddedNulOrOverlongIsNoAddress) {
    // The explicit length 14 (nine characters, the NUL and four more) keeps the NUL inside the
    // view; built from the pointer alone, the view would end at the NUL and be a valid address.
    EXPECT_FALSE(canonicalAddress(std::string_view("127.0.0.1\0junk", 14)).has_value());
    EXPECT_FALSE(canonicalAddress(std::string(65, '1')).has_value());
    // Length 10 takes in just the trailing NUL, which is enough to stop the text from being
    // loopback.
    EXPECT_FALSE(isLoopbackAddress(std::string_view("127.0.0.1\0", 10)));
}

TEST(AddressClass, OwnAddressesHoldTheInterfacesInEveryForm) {
    const std::set<std::string> interfaces = interfaceAddresses();
    // With an empty set the loop below would pass without checking anything, so the test needs a
    // host with at least one interface address.
    ASSERT_FALSE(interfaces.empty()) << "the host reports no interface address";
    const OwnAddresses own;
    for (const std::string& address : interfaces) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(own.contains(address));
        // Text without a colon is IPv4, the only family that has a ::ffff: mapped form to try.
        if (address.find(':') == std::string::npos) {
            EXPECT_TRUE(own.contains("::ffff:" + address));
        }
    }
    EXPECT_FALSE(own.contains("192.0.2.200"));
    EXPECT_FALSE(own.contains("not an address"));
}

// Follows one object through refusal, setting, replacement and forgetting; each step relies on the
// state left by the one before.
TEST(AddressClass, ExternalAddressIsOwnUntilForgotten) {
    OwnAddresses own;
    EXPECT_FALSE(own.contains("198.51.100.23"));
    // A host name is refused with false and leaves the external address unset.
    EXPECT_FALSE(own.setExternalAddress("example.org"));
    EXPECT_FALSE(own.externalAddress().has_value());
    ASSERT_TRUE(own.setExternalAddress("::ffff:198.51.100.23"));
    EXPECT_EQ(own.externalAddress(), "198.51.100.23");
    EXPECT_TRUE(own.contains("198.51.100.23"));
    // The same address in hexadecimal groups: c6, 33, 64 and 17 are 198, 51, 100 and 23, so the
    // match does not depend on spelling.
    EXPECT_TRUE(own.contains("::ffff:c633:6417"));
    EXPECT_FALSE(own.contains("198.51.100.24"));
    // A second address replaces the first instead of joining it, so the old one stops being own.
    ASSERT_TRUE(own.setExternalAddress("2001:db8::5"));
    EXPECT_FALSE(own.contains("198.51.100.23"));
    EXPECT_TRUE(own.contains("2001:DB8:0::5"));
    // Unlike the refused host name above, this call returns true, and the address set before it is
    // no longer own.
    ASSERT_TRUE(own.setExternalAddress(""));
    EXPECT_FALSE(own.contains("2001:db8::5"));
}

TEST(AddressClass, UndialableReasonNamesTheKind) {
    OwnAddresses own;
    // Gives the table an address that is own on whatever host runs the test.
    ASSERT_TRUE(own.setExternalAddress("203.0.113.9"));
    const struct {
        const char* text;
        const char* reason;  // nullptr: may be dialled
    } cases[] = {
        {"127.0.0.1", "loopback"},         {"127.0.0.11", "loopback"},   {"::1", "loopback"},
        {"::ffff:127.0.0.5", "loopback"},  {"0.0.0.0", "unspecified"},   {"::", "unspecified"},
        {"224.0.0.1", "multicast"},        {"ff02::1", "multicast"},     {"255.255.255.255", "broadcast"},
        {"203.0.113.9", "own address"},    {"::ffff:203.0.113.9", "own address"},
        {"localhost", "not a numeric address"}, {"", "not a numeric address"},
        {"192.0.2.1", nullptr},            {"2001:db8::1", nullptr},     {"fe80::1", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::string> reason = undialableReason(c.text, own);
        if (c.reason == nullptr) {
            // The streamed dereference is evaluated only when the check fails, which is when a
            // reason is present.
            EXPECT_FALSE(reason.has_value()) << *reason;
        } else {
            EXPECT_EQ(reason, std::optional<std::string>(c.reason));
        }
    }
}

}  // namespace
