// A chain state and a network node for the light-wallet client's tests: the
// node listens (in name only) at the scripted peers' port, so its one-shot
// sockets reach them, and its chain is stored before it opens. Connections
// are registered in the tables as verified ones without a peer behind them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "net/OrvaneNode.h"
#include "support/loopback.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"

namespace orvane::test {

class LightWalletNode {
public:
    // Opens the chain state on `stored` (genesis first) and the network node at `port`.
    LightWalletNode(int port, const std::vector<Block>& stored);
    ~LightWalletNode();
    LightWalletNode(const LightWalletNode&) = delete;
    LightWalletNode& operator=(const LightWalletNode&) = delete;

    // Registers a verified connection from `ip` under the key ip:clientPort.
    void connect(const std::string& ip, int clientPort);

    // The refresh's result; its "[LIGHT WALLET]" lines go to `lines`.
    bool refresh(int height, std::vector<std::string>& lines);

    // Installs the snapshot of the chain's tip directly, as an earlier refresh would have.
    void installTipOf(const testkit::ChainBuilder& source, const std::string& work);

    // The installed light-wallet block hash; empty when none is usable.
    [[nodiscard]] std::string installedHash() const;

    TemporaryHome home;
    std::unique_ptr<Node> chain;
    std::unique_ptr<OrvaneNode> net;
    std::vector<OwnedSocket> sockets;  // stand-ins for the registered connections
};

}  // namespace orvane::test
