// Announcements to peers.
#include "net/OrvaneNode.h"

// Blocks and transactions are not relayed yet: with no relay there is
// nothing to announce to.
void OrvaneNode::broadcastNewBlock(const Block&) {}

void OrvaneNode::broadcastNewTransaction(const Transaction&) {}
