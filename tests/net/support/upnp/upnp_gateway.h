// A home router's UPnP side, played by the test: a private link of two
// network namespaces joined by a veth pair (the node's LAN side 10.77.9.1,
// the gateway 10.77.9.2), and a gateway that answers the SSDP search on
// 239.255.255.250:1900, serves its device description over HTTP and answers
// the control calls the node makes, as told, recording what it saw. Nothing
// of it is reachable from outside the two namespaces, which go with the object.
// Needs root (named namespaces and setns); create() says why not otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

// How the gateway answers.
struct GatewayBehaviour {
    enum class Description {
        Gateway,      // an internet gateway with a WAN IP connection
        NotAGateway,  // a UPnP device of another kind
        Unreachable,  // the search answer points where no server listens
    };
    Description description = Description::Gateway;
    bool connected = true;  // its WAN connection status
    // The external address it reports. The library's gateway check asks for
    // it too and takes a gateway with a reserved or private one for not
    // connected, so the default is a public one; it is only ever text here.
    std::string externalAddress = "11.22.33.44";
    // From the second query on (the node's own, after the check): another
    // address, or a UPnP error code instead (0 for none).
    std::optional<std::string> laterExternalAddress;
    int laterExternalFault = 0;
    int mappingFault = 0;  // a UPnP error code for AddPortMapping; 0 for none
};

// What reached the gateway.
struct GatewaySightings {
    std::vector<int> searchTtls;       // the IP TTL of each M-SEARCH
    std::vector<std::string> actions;  // control actions, in order ("GetStatusInfo", ...)
    std::map<std::string, std::string> mappingArguments;  // of the last AddPortMapping, by argument name
};

// Runs `call` on a thread of its own whose network namespace is the one
// opened at `namespacePath` (nothing: a new, empty one); false with the
// reason when the system refuses.
[[nodiscard]] bool runInNetworkNamespace(const std::string& namespacePath, const std::function<void()>& call,
                                         std::string& whyNot);

// The two namespaces and their link.
class GatewayLink {
public:
    static constexpr const char* kLanAddress = "10.77.9.1";
    static constexpr const char* kGatewayAddress = "10.77.9.2";

    // Null, with the reason in `whyNot`, when the system refuses.
    [[nodiscard]] static std::unique_ptr<GatewayLink> create(std::string& whyNot);
    ~GatewayLink();
    GatewayLink(const GatewayLink&) = delete;
    GatewayLink& operator=(const GatewayLink&) = delete;

    [[nodiscard]] std::string lanNamespacePath() const { return "/run/netns/" + lan_; }
    [[nodiscard]] std::string gatewayNamespacePath() const { return "/run/netns/" + gateway_; }

private:
    GatewayLink() = default;
    std::string lan_;
    std::string gateway_;
};

class FakeGateway {
public:
    // Starts serving inside the namespace at `namespacePath`, on GatewayLink::kGatewayAddress.
    FakeGateway(const std::string& namespacePath, GatewayBehaviour behaviour);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    // False with the reason when the sockets could not be set up.
    [[nodiscard]] bool ready(std::string& failure) const;
    [[nodiscard]] GatewaySightings sightings() const;

private:
    void serve(const std::string& namespacePath);
    void answerSearch(int ssdp);
    void answerHttp(int connection);
    [[nodiscard]] std::string control(const std::string& action, const std::string& body, int& status);

    GatewayBehaviour behaviour_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable startedCv_;
    bool started_ = false;        // mutex_
    std::string failure_;         // mutex_
    GatewaySightings sightings_;  // mutex_
    int externalQueries_ = 0;     // mutex_
};

}  // namespace orvane::test
