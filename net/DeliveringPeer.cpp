/*
 * Keeps one thread-local net and key pair that each scope saves, replaces and puts back, so nested
 * scopes must end in reverse order.
 */
#include "net/DeliveringPeer.h"

namespace {

struct Delivery {
    const OrvaneNode* net = nullptr;
    const std::string* key = nullptr;
};

thread_local Delivery delivery;

}  // namespace

DeliveringPeerScope::DeliveringPeerScope(const OrvaneNode& net, const std::string& peerKey) noexcept
    : previousNet_(delivery.net), previousKey_(delivery.key) {
    delivery = {&net, &peerKey};
}

DeliveringPeerScope::~DeliveringPeerScope() { delivery = {previousNet_, previousKey_}; }

const std::string* DeliveringPeerScope::current(const OrvaneNode& net) noexcept {
    // Another node's batch on this thread gives null.
    return delivery.net == &net ? delivery.key : nullptr;
}
