// A network node on a fresh chain state: an empty database under a temporary
// HOME, ChainGuard off, the node's construction lines kept out of the test's
// output. Tests reach the tables directly and add connections through
// node_access.h.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "net/OrvaneNode.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"

namespace orvane::test {

class NetNodeTest : public ::testing::Test {
protected:
    explicit NetNodeTest(OrvaneNode::ServiceMode mode = OrvaneNode::FULL_NODE);
    ~NetNodeTest() override;

    TemporaryHome home;
    std::unique_ptr<Node> chain;
    std::unique_ptr<OrvaneNode> net;
};

}  // namespace orvane::test
