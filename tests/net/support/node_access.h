// What the network tests need of an OrvaneNode that the listeners will do
// for real: admit a socket into the connection tables exactly as an accepted
// or dialled connection is admitted (key, session number, direction and
// time, per-IP count, direction count), mark it verified as a completed
// handshake does, and drop it again as its connection thread does.
#pragma once

#include <string>

#include "net/OrvaneNode.h"

namespace orvane::test {

// Admits `socket` under `key`; false when the key is already registered.
bool registerTestConnection(OrvaneNode& net, const std::string& key, int socket, bool inbound = true);

// Records a successful handshake of the connection `key`.
void markTestVerified(OrvaneNode& net, const std::string& key);

// Removes the connection `key` from the connection tables and the verified sets.
void unregisterTestConnection(OrvaneNode& net, const std::string& key);

}  // namespace orvane::test
