// Construction and destruction of the network node: the members and the
// attachment to the chain state.
#include "net/NetLog.h"
#include "net/OrvaneNode.h"

OrvaneNode::OrvaneNode(int listenPort, Node& chainState, ServiceMode mode) : node(chainState), port(listenPort) {
    node.setNetworkNode(this);
    queryOnly.store(mode == QUERY_ONLY);
    netLog("[DEBUG Network] OrvaneNode constructor finished.");
}

OrvaneNode::~OrvaneNode() {
    // The chain state must not announce through an object that is going away.
    node.setNetworkNode(nullptr);
    netLog("[DEBUG Network] OrvaneNode destructor finished.");
}
