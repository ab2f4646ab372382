/*
 * Builds and tears down the node that the serving tests talk to. open() takes a mined chain from
 * sharedChain and passes it to openOn(), which writes it to disk, then creates the chain state and
 * the network node on top; the destructor undoes these in reverse. handlerLines reduces captured
 * stderr to the lines that tests compare.
 */
#include "serving_fixture.h"

#include <map>
#include <mutex>
#include <sstream>

#include "chain/ChainStore.h"
#include "support/StderrCapture.h"
#include "testkit/StoredChain.h"

namespace orvane::test {

// The lock is held while mining, so a second caller waits for the finished chain. The reference
// stays valid as other lengths are added, because the map owns each builder through a pointer.
const testkit::ChainBuilder& sharedChain(int blocksAfterGenesis) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<testkit::ChainBuilder>> chains;
    std::lock_guard lock(mutex);
    auto& chain = chains[blocksAfterGenesis];
    if (!chain) {
        chain = std::make_unique<testkit::ChainBuilder>();
        chain->addBlocks(blocksAfterGenesis);
    }
    return *chain;
}

// Every decoding of the genesis block warns about its non-canonical
// coinbase addresses; the line is the block decoder's, not a handler's.
constexpr const char* kGenesisDecodeWarning = "[WARNING] Transaction output contains a non-canonical address.";

std::vector<std::string> handlerLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("[DEBUG sendBinaryMessage]", 0) == 0 || line.rfind(kGenesisDecodeWarning, 0) == 0) continue;
        lines.push_back(line);
    }
    return lines;
}

std::string hexBytes(const std::string& hex) {
    const std::vector<uint8_t> bytes = unhex(hex);
    return {bytes.begin(), bytes.end()};
}

ServingTest::~ServingTest() {
    const test::StderrCapture quiet;
    // The network node was built on *node, so it goes first; resetting both here keeps their
    // closing output inside the capture.
    net.reset();
    node.reset();
}

void ServingTest::open(int blocksAfterGenesis, Node::RuntimeMode chainMode, OrvaneNode::ServiceMode serviceMode) {
    openOn(blocksAfterGenesis >= 0 ? sharedChain(blocksAfterGenesis).blocks() : std::vector<Block>{}, chainMode,
           serviceMode);
}

void ServingTest::openOn(const std::vector<Block>& chain, Node::RuntimeMode chainMode,
                         OrvaneNode::ServiceMode serviceMode) {
    const std::string path = (home.path() / "orvane").string();
    stored = chain;
    if (!stored.empty()) {
        std::filesystem::create_directories(path);
        std::string error;
        // Lives only in this block: LevelDB lets a database be opened once at a time, and the Node
        // below is given the same path.
        std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
        ASSERT_TRUE(store) << error;
        testkit::writeActiveChain(*store, stored);
    }
    const test::StderrCapture quiet;
    node = storeOpener ? std::make_unique<Node>(path, chainMode, storeOpener) : std::make_unique<Node>(path, chainMode);
    net = std::make_unique<OrvaneNode>(nodePort, *node, serviceMode);
    // Tests drive best-peer cycles by hand; the node's own thread would
    // add frames and lines at times of its own.
    net->stopBestPeerBroadcastSystem();
}

}  // namespace orvane::test
