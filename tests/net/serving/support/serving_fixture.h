// A network node serving a stored chain to one peer played by hand. The
// chain (the genesis block and mined blocks under the proof-of-work seam) is
// written into an empty store under a temporary HOME before the chain state
// opens it; the handlers answer on the near end of a loopback pair and the
// test reads the far end. Chains are mined once per program and shared.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/Node.h"
#include "net/OrvaneNode.h"
#include "support/StderrCapture.h"
#include "support/loopback.h"
#include "support/raw_peer.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"

namespace orvane::test {

// Genesis and `blocksAfterGenesis` mined blocks, built once per length.
[[nodiscard]] const testkit::ChainBuilder& sharedChain(int blocksAfterGenesis);

// The lines of a log capture without the frame writer's own debug lines
// and the genesis block decoder's warning.
[[nodiscard]] std::vector<std::string> handlerLines(const std::string& log);

// The bytes of a hex text.
[[nodiscard]] std::string hexBytes(const std::string& hex);

// The peer key the handlers are called with.
inline const std::string kServingPeerKey = "192.0.2.7:9999";

class ServingTest : public ::testing::Test {
protected:
    ~ServingTest() override;

    // Stores genesis and `blocksAfterGenesis` blocks (none at all for -1)
    // and opens the chain state and the network node on them.
    void open(int blocksAfterGenesis, Node::RuntimeMode chainMode = Node::CHAINGUARD_DISABLED,
              OrvaneNode::ServiceMode serviceMode = OrvaneNode::FULL_NODE);

    // The same on the given chain, genesis first.
    void openOn(const std::vector<Block>& chain, Node::RuntimeMode chainMode = Node::CHAINGUARD_DISABLED,
                OrvaneNode::ServiceMode serviceMode = OrvaneNode::FULL_NODE);

    // The handler lines `call` writes.
    template <typename Call>
    [[nodiscard]] std::vector<std::string> linesOf(Call&& call) {
        const orvane::test::StderrCapture capture;
        call();
        return handlerLines(capture.text());
    }

    // The next frame the node wrote to the peer, within two seconds.
    [[nodiscard]] std::optional<ReceivedFrame> answer() const { return peer.readFrame(std::chrono::seconds(2)); }
    // True when the node wrote nothing within a short wait.
    [[nodiscard]] bool silent() const { return !peer.readFrame(std::chrono::milliseconds(100)).has_value(); }

    [[nodiscard]] int fd() const { return pair.near.fd(); }
    [[nodiscard]] const std::vector<Block>& blocks() const { return stored; }

    // The port the node listens on and dials one-shot requests to; set before open().
    int nodePort = 9999;
    // The chain state's store; LevelDB unless a test sets another before open().
    Node::StoreOpener storeOpener;
    TemporaryHome home;
    std::vector<Block> stored;
    std::unique_ptr<Node> node;
    std::unique_ptr<OrvaneNode> net;
    LoopbackPair pair = makeLoopbackPair();
    RawPeer peer{pair.far.fd()};
};

}  // namespace orvane::test
