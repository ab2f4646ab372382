// The one UPnP request at start that asks the local internet gateway to
// forward the listening TCP port to this node. Every failure is one warning
// line; the node runs on without the mapping. Nothing here is renewed or
// removed: the gateway keeps the mapping after the process has ended.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <cstdlib>
#include <string>

#include "net/LogText.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"

namespace {

constexpr int kDiscoveryDelayMs = 2000;
// Two hops reach a gateway behind one bridge or access point; a TTL of 0
// would keep the search on this host, where no gateway answers.
constexpr unsigned char kDiscoveryTtl = 2;
constexpr int kLanAddressSize = 64;
constexpr int kExternalAddressSize = 40;
constexpr const char* kSwitchOffVariable = "ORVANE_NO_UPNP";
constexpr const char* kMappingDescription = "Orvane Node";

// Whether the operator (or a test running outside a network of its own)
// switched the gateway search off: the variable set to anything but "".
bool portMappingSwitchedOff() {
    const char* value = std::getenv(kSwitchOffVariable);
    return value != nullptr && *value != '\0';
}

// What the library hands out for one attempt: the device list and, once a
// gateway check ran, the URL record, freed in that order. Every result of
// the check may have filled the record, so it is always freed; the library's
// free is safe on a record it left zeroed.
class GatewayRecords {
public:
    explicit GatewayRecords(UPNPDev* devices) : devices_(devices) {}
    ~GatewayRecords() {
        freeUPNPDevlist(devices_);
        FreeUPNPUrls(&urls_);
    }
    GatewayRecords(const GatewayRecords&) = delete;
    GatewayRecords& operator=(const GatewayRecords&) = delete;

    [[nodiscard]] UPNPDev* devices() const { return devices_; }
    [[nodiscard]] UPNPUrls& urls() { return urls_; }
    [[nodiscard]] IGDdatas& data() { return data_; }

private:
    UPNPDev* devices_;
    UPNPUrls urls_{};
    IGDdatas data_{};
};

}  // namespace

void OrvaneNode::mapPort() {
    if (portMappingSwitchedOff()) {
        netLog(std::string("[INFO UPNP] Port mapping switched off (") + kSwitchOffVariable + " is set).");
        return;
    }
    const std::string portText = std::to_string(port);
    netLog("[INFO UPNP] Attempting UPnP port mapping for port " + portText + "...");

    int discoverError = 0;
    UPNPDev* const devices = upnpDiscover(kDiscoveryDelayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, kDiscoveryTtl,
                                          &discoverError);
    if (devices == nullptr) {
        netLog("[WARN UPNP] No UPnP devices found. Discover error code: " + std::to_string(discoverError));
        return;
    }
    GatewayRecords records(devices);

    char lanAddress[kLanAddressSize] = {};
    const int gateway =
        UPNP_GetValidIGD(records.devices(), &records.urls(), &records.data(), lanAddress, kLanAddressSize);
    if (gateway != 1) {
        netLog("[WARN UPNP] No valid IGD found. UPNP_GetValidIGD returned: " + std::to_string(gateway));
        return;
    }

    const char* controlUrl = records.urls().controlURL;
    const char* serviceType = records.data().first.servicetype;
    char externalAddress[kExternalAddressSize] = {};
    const int external = UPNP_GetExternalIPAddress(controlUrl, serviceType, externalAddress);
    if (external != 0 || externalAddress[0] == '\0') {
        netLog("[WARN UPNP] Failed to get external IP address. Code: " + std::to_string(external));
        return;
    }
    // The gateway chose the external address text; the LAN address is this host's own.
    netLog("[INFO UPNP] External IP: " + printableLogText(externalAddress) + ", local IP: " + lanAddress);

    const int mapped = UPNP_AddPortMapping(controlUrl, serviceType, portText.c_str(), portText.c_str(), lanAddress,
                                           kMappingDescription, "TCP", nullptr, nullptr);
    if (mapped == 0) {
        netLog("[INFO UPNP] Port " + portText + " mapped successfully.");
    } else {
        netLog("[WARN UPNP] Port mapping failed. Code: " + std::to_string(mapped));
    }
}
