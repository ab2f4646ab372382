/*
 * Writes a chain to disk, opens a node on it and drives the light-wallet calls of that node with
 * its stderr captured. Connections are table entries over sockets that are never connected, so
 * they count as peers but carry no data.
 */
#include "light_wallet_node.h"

#include <sys/socket.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "chain/ChainStore.h"
#include "scripted_peers.h"
#include "support/StderrCapture.h"
#include "support/node_access.h"
#include "testkit/StoredChain.h"

namespace orvane::test {

LightWalletNode::LightWalletNode(int port, const std::vector<Block>& stored) {
    const std::string path = (home.path() / "orvane").string();
    std::filesystem::create_directories(path);
    {
        // This scope closes the store before Node opens the same path, since LevelDB lets only one
        // opener hold a database. A failed open is recorded as a test failure and construction
        // goes on.
        std::string error;
        std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
        EXPECT_TRUE(store) << error;
        if (store) testkit::writeActiveChain(*store, stored);
    }
    const test::StderrCapture quiet;
    chain = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED);
    net = std::make_unique<OrvaneNode>(port, *chain, OrvaneNode::FULL_NODE);
}

LightWalletNode::~LightWalletNode() {
    const test::StderrCapture quiet;
    // The network node holds a reference to the chain state, so it must go first.
    net.reset();
    chain.reset();
}

void LightWalletNode::connect(const std::string& ip, int clientPort) {
    sockets.emplace_back(::socket(AF_INET, SOCK_STREAM, 0));
    const std::string key = ip + ":" + std::to_string(clientPort);
    // A failed assertion only leaves this function; the caller runs on with the key not marked
    // verified.
    ASSERT_TRUE(registerTestConnection(*net, key, sockets.back().fd()));
    markTestVerified(*net, key);
}

bool LightWalletNode::refresh(int height, std::vector<std::string>& lines) {
    const test::StderrCapture capture;
    const bool result = net->refreshLightWalletState(height);
    lines.clear();
    for (const std::string& line : capture.lines()) {
        // rfind from position 0 matches only at the start of the line, so a line that mentions the
        // tag further in is left out.
        if (line.rfind("[LIGHT WALLET]", 0) == 0) lines.push_back(line);
    }
    return result;
}

void LightWalletNode::installTipOf(const testkit::ChainBuilder& source, const std::string& work) {
    const test::StderrCapture quiet;
    ASSERT_TRUE(chain->installLightWalletSnapshot(tipSnapshot(source), source.tip(), work));
}

std::string LightWalletNode::installedHash() const {
    Node::UtxoSnapshotInfo info;
    return chain->getLightWalletSnapshotInfo(info) ? info.blockHash : std::string();
}

}  // namespace orvane::test
