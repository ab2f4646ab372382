// What the network tests need of an OrvaneNode that the listeners will do
// for real: admit a socket into the connection tables through the node's own
// admission (with its limits: 125 in all, 80 inbound, 45 outbound, 3 per
// IP), mark it verified as a completed handshake does, and drop it again
// through the clean-up its connection thread runs.
#pragma once

#include <string>

#include "net/OrvaneNode.h"

namespace orvane::test {

// Admits `socket` under `key`; false when the admission refuses it.
bool registerTestConnection(OrvaneNode& net, const std::string& key, int socket, bool inbound = true);

// Records a successful handshake of the connection `key`.
void markTestVerified(OrvaneNode& net, const std::string& key);

// Removes the connection `key` from every table, as its ended connection thread would.
void unregisterTestConnection(OrvaneNode& net, const std::string& key);

}  // namespace orvane::test
