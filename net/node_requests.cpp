// Single requests to one peer.
#include "net/OrvaneNode.h"

// No one-shot request channel exists yet, so no block can be fetched.
std::string OrvaneNode::requestBlockByIndex(const std::string&, int32_t) { return {}; }
