// Two network nodes in one process, each with a chain state in a directory
// of its own and a loopback address of its own, both on one port. Each
// listens on its address through the test connection shim and dials the
// other from it; a one-shot request, which goes to the peer's IP at the
// node's own port, so reaches the other node's listener. Nothing leaves
// loopback. The object owns both nodes; its destructor stops the shims'
// connection threads before the nodes they serve go.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "net/OrvaneNode.h"
#include "support/connection_shim.h"
#include "support/test_data.h"

namespace orvane::test {

class NodePair {
public:
    // Stores `first` and `second` (genesis first; empty for no chain at
    // all), opens a chain state and a full network node on each and starts
    // both listeners; null, with the reason in `whyNot`, when no common port
    // could be bound on both addresses.
    [[nodiscard]] static std::unique_ptr<NodePair> start(const std::vector<Block>& first,
                                                         const std::vector<Block>& second, std::string& whyNot);
    ~NodePair();
    NodePair(const NodePair&) = delete;
    NodePair& operator=(const NodePair&) = delete;

    [[nodiscard]] Node& chain(int index) { return *sides_[index].chain; }
    [[nodiscard]] OrvaneNode& net(int index) { return *sides_[index].net; }
    [[nodiscard]] static std::string address(int index);
    [[nodiscard]] int port() const noexcept { return port_; }
    // The key under which node `from` knows the connection it dialled to node `to`.
    [[nodiscard]] std::string dialledKey(int to) const;

    // Node `from` dials node `to` from its own address; false when the connect, HELLO or admission fails.
    [[nodiscard]] bool dial(int from, int to);

    // Polls `condition` every 10 ms until it holds or `within` passes.
    [[nodiscard]] static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within);

private:
    struct Side {
        std::unique_ptr<Node> chain;
        std::unique_ptr<OrvaneNode> net;
        std::unique_ptr<ConnectionShim> shim;
    };

    NodePair() = default;
    [[nodiscard]] bool open(int index, const std::vector<Block>& blocks, int port);

    TemporaryHome home_;
    int port_ = 0;
    Side sides_[2];
};

}  // namespace orvane::test
