// The mempool view of one address for light clients: what the mempool
// spends from it and pays to it, in three forms. A malformed request costs
// the sender's IP a strike; the third bans it, and the connection loop then
// closes the connection.
#include <exception>
#include <string>

#include "net/wire/LightClientWire.h"
#include "net/LogText.h"
#include "net/serving/MempoolStateAnswer.h"
#include "net/NetLog.h"
#include "net/OrvaneNode.h"

namespace wire = orvane::net;

namespace {

// A view beyond this many entries is not answered at all.
constexpr size_t kMaxViewEntries = 5000000;

}  // namespace

void OrvaneNode::handleGetMempoolAddressState(int fd, const std::string& key, const std::string& ip,
                                              const std::string& payload) {
    const std::optional<wire::MempoolStateRequest> request = wire::parseMempoolStateRequest(payload);
    if (!request) {
        node.addStrike(ip, "malformed mempool-address request");
        return;
    }
    const Node::MempoolAddressState state = node.getMempoolAddressStateFor(request->address);
    if (state.pendingOutgoing < 0 || state.pendingIncoming < 0 || state.spentOutpoints.size() > kMaxViewEntries ||
        state.unconfirmedOutputs.size() > kMaxViewEntries) {
        return;
    }
    std::string answer;
    try {
        answer = wire::encodeMempoolState(request->form, buildMempoolStateAnswer(state, request->form));
    } catch (const std::exception& error) {
        netLog(std::string("[ERROR MEMPOOL API] ") + printableLogText(error.what()));
        return;
    }
    sendBinaryMessage(fd, MessageType::MEMPOOL_ADDRESS_STATE, answer);
    netLog("[MEMPOOL API] Sent address-scoped state with " + std::to_string(state.spentOutpoints.size()) +
           " reserved inputs and " + std::to_string(state.unconfirmedOutputs.size()) +
           " classified pending outputs to " + key);
}
