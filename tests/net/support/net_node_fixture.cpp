#include "net_node_fixture.h"

namespace orvane::test {

NetNodeTest::NetNodeTest(OrvaneNode::ServiceMode mode) {
    (void)stderrOf([&] {
        chain = std::make_unique<Node>((home.path() / "orvane").string(), Node::CHAINGUARD_DISABLED);
        net = std::make_unique<OrvaneNode>(9999, *chain, mode);
        // Tests drive best-peer cycles by hand; the node's own thread would
        // add frames and lines at times of its own.
        net->stopBestPeerBroadcastSystem();
    });
}

NetNodeTest::~NetNodeTest() {
    (void)stderrOf([&] {
        net.reset();
        chain.reset();
    });
}

}  // namespace orvane::test
