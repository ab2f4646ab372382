// The UPnP port mapping against no gateway at all (an empty network
// namespace) and against a test gateway on a private link of two
// namespaces: the search's TTL, the mapping asked for, each way the gateway
// can fail it with its one line, and the switch that keeps the search off
// the network. No search leaves the namespaces the test made.
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/net_node_fixture.h"
#include "support/upnp/upnp_gateway.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

const std::string kAttempt = "[INFO UPNP] Attempting UPnP port mapping for port 9999...\n";

// The node's own lines: the library writes some of its own (a refused
// connection, an unreachable network) to standard error too.
std::string nodeLines(const std::string& text) {
    std::string kept;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        if (text[at] == '[') kept += text.substr(at, end - at);
        at = end;
    }
    return kept;
}

class PortMapping : public NetNodeTest {
protected:
    void SetUp() override { ::unsetenv("ORVANE_NO_UPNP"); }
    void TearDown() override { ::unsetenv("ORVANE_NO_UPNP"); }

    // The lines of one mapPort run inside `namespacePath`; skips the test when refused.
    std::string mapPortInside(const std::string& namespacePath) {
        std::string whyNot;
        bool entered = false;
        const std::string lines = nodeLines(stderrOf([&] {
            entered = runInNetworkNamespace(namespacePath, [&] { net->mapPort(); }, whyNot);
        }));
        if (!entered) refusal = whyNot;
        return lines;
    }

    std::string refusal;
};

TEST_F(PortMapping, WithoutAGatewayTheSearchFindsNoDevice) {
    const auto start = std::chrono::steady_clock::now();
    const std::string lines = mapPortInside("");
    if (!refusal.empty()) GTEST_SKIP() << "network namespaces not permitted here: " << refusal;
    ASSERT_TRUE(lines.starts_with(kAttempt)) << lines;
    EXPECT_TRUE(std::regex_match(lines.substr(kAttempt.size()),
                                 std::regex(R"(\[WARN UPNP\] No UPnP devices found\. Discover error code: -?\d+\n)")))
        << lines;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // one search of 2 s, nothing more
}

class GatewayTest : public PortMapping {
protected:
    void SetUp() override {
        PortMapping::SetUp();
        std::string whyNot;
        link = GatewayLink::create(whyNot);
        if (!link) GTEST_SKIP() << "network namespaces not permitted here: " << whyNot;
    }

    // Runs mapPort on the LAN side against a gateway that behaves as told.
    std::string mapAgainst(const GatewayBehaviour& behaviour) {
        gateway = std::make_unique<FakeGateway>(link->gatewayNamespacePath(), behaviour);
        std::string failure;
        EXPECT_TRUE(gateway->ready(failure)) << failure;
        const std::string lines = mapPortInside(link->lanNamespacePath());
        EXPECT_EQ(refusal, "");
        return lines;
    }

    std::unique_ptr<GatewayLink> link;
    std::unique_ptr<FakeGateway> gateway;
};

TEST_F(GatewayTest, MapsTheListeningPortForTheLanAddress) {
    const std::string lines = mapAgainst({});
    EXPECT_EQ(lines, kAttempt +
                         "[INFO UPNP] External IP: 11.22.33.44, local IP: 10.77.9.1\n"
                         "[INFO UPNP] Port 9999 mapped successfully.\n");
    const GatewaySightings seen = gateway->sightings();
    // A TTL of 0 keeps the search on the host; 2 crosses a bridge to the gateway.
    ASSERT_FALSE(seen.searchTtls.empty());
    for (const int ttl : seen.searchTtls) EXPECT_EQ(ttl, 2);
    ASSERT_GE(seen.actions.size(), 2u);
    EXPECT_EQ(seen.actions[seen.actions.size() - 2], "GetExternalIPAddress");
    EXPECT_EQ(seen.actions.back(), "AddPortMapping");
    const std::map<std::string, std::string> expected = {
        {"NewExternalPort", "9999"},
        {"NewInternalPort", "9999"},
        {"NewProtocol", "TCP"},
        {"NewInternalClient", "10.77.9.1"},
        {"NewPortMappingDescription", "Orvane Node"},
        {"NewRemoteHost", ""},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_TRUE(seen.mappingArguments.contains(name)) << name;
        EXPECT_EQ(seen.mappingArguments.at(name), value) << name;
    }
}

// Each failure ends the attempt with its one line; nothing after it reaches the gateway.
struct FailureCase {
    const char* name;
    GatewayBehaviour behaviour;
    std::string line;
    const char* lastAction;  // the last control call the gateway saw; "" for none
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class GatewayFailure : public GatewayTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(GatewayFailure, WritesItsLineAndStops) {
    const FailureCase& failure = GetParam();
    EXPECT_EQ(mapAgainst(failure.behaviour), kAttempt + failure.line + "\n");
    const GatewaySightings seen = gateway->sightings();
    EXPECT_FALSE(seen.searchTtls.empty());
    if (*failure.lastAction == '\0') {
        EXPECT_TRUE(seen.actions.empty()) << seen.actions.front();
    } else {
        ASSERT_FALSE(seen.actions.empty());
        EXPECT_EQ(seen.actions.back(), failure.lastAction);
    }
}

GatewayBehaviour behaving(void (*change)(GatewayBehaviour&)) {
    GatewayBehaviour behaviour;
    change(behaviour);
    return behaviour;
}

INSTANTIATE_TEST_SUITE_P(
    Results, GatewayFailure,
    testing::Values(
        FailureCase{"DescriptionUnreachable",
                    behaving([](GatewayBehaviour& b) { b.description = GatewayBehaviour::Description::Unreachable; }),
                    "[WARN UPNP] No valid IGD found. UPNP_GetValidIGD returned: 0", ""},
        FailureCase{"GatewayNotConnected", behaving([](GatewayBehaviour& b) { b.connected = false; }),
                    "[WARN UPNP] No valid IGD found. UPNP_GetValidIGD returned: 2", "GetStatusInfo"},
        FailureCase{"NotAGateway",
                    behaving([](GatewayBehaviour& b) { b.description = GatewayBehaviour::Description::NotAGateway; }),
                    "[WARN UPNP] No valid IGD found. UPNP_GetValidIGD returned: 3", ""},
        FailureCase{"EmptyExternalAddress", behaving([](GatewayBehaviour& b) { b.laterExternalAddress = ""; }),
                    "[WARN UPNP] Failed to get external IP address. Code: 0", "GetExternalIPAddress"},
        FailureCase{"ExternalAddressRefused", behaving([](GatewayBehaviour& b) { b.laterExternalFault = 501; }),
                    "[WARN UPNP] Failed to get external IP address. Code: 501", "GetExternalIPAddress"},
        FailureCase{"MappingRefused", behaving([](GatewayBehaviour& b) { b.mappingFault = 718; }),
                    "[INFO UPNP] External IP: 11.22.33.44, local IP: 10.77.9.1\n"
                    "[WARN UPNP] Port mapping failed. Code: 718",
                    "AddPortMapping"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The operator's switch: no search at all, so nothing reaches the gateway.
TEST_F(GatewayTest, TheSwitchKeepsTheSearchOffTheNetwork) {
    ::setenv("ORVANE_NO_UPNP", "1", 1);
    EXPECT_EQ(mapAgainst({}), "[INFO UPNP] Port mapping switched off (ORVANE_NO_UPNP is set).\n");
    EXPECT_TRUE(gateway->sightings().searchTtls.empty());
}

}  // namespace
}  // namespace orvane::test
