// The debug log "debug.wpk" names every new tip, whichever path installed
// it: block acceptance, a pooled orphan that connects once its parent has
// arrived, and a reorganisation. The log is one instance per process, opened
// in the data directory of its first use, so this program holds one test.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/HomePath.h"
#include "support/fork_chains.h"

namespace {

using orvane::test::branchOptions;
using orvane::testkit::ChainBuilder;
using orvane::testkit::StderrCapture;

// The hashes the UpdateTip lines name, in file order.
std::vector<std::string> loggedTips() {
    const std::string marker = " UpdateTip: new best=";
    std::ifstream in(getHomePath("debug.wpk"));
    std::vector<std::string> tips;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) tips.push_back(line.substr(at + marker.size(), 64));
    }
    return tips;
}

class TipLogTest : public orvane::test::ForkFixture {};

TEST_F(TipLogTest, EveryNewTipGetsItsLineInTheOrderTheTipsWereInstalled) {
    ChainBuilder chain;
    chain.addBlocks(2);
    ChainBuilder ahead = chain;
    ahead.addBlocks(2);  // 3 and 4
    ChainBuilder rival = ahead.branchAt(2, branchOptions("rival"));
    rival.addBlocks(3);  // 3' to 5' outweigh 3 and 4
    openOn(chain);

    const StderrCapture capture;
    node->addOrphanBlock(ahead.blocks()[4]);
    ASSERT_TRUE(node->addBlock(ahead.blocks()[3]));  // 4 follows from the pool
    ASSERT_EQ(node->latestBlock.hash, ahead.tip().hash);
    pool(slice(rival, 3, 5));
    node->tryConnectOrphans();
    ASSERT_EQ(node->latestBlock.hash, rival.tip().hash);

    const std::vector<std::string> expected{ahead.blocks()[3].hash, ahead.blocks()[4].hash, rival.tip().hash};
    EXPECT_EQ(loggedTips(), expected);
    const std::string lines = capture.text();
    for (const int height : {3, 4, 5}) {
        EXPECT_NE(lines.find("[INFO Node] Block " + std::to_string(height) + " successfully ADDED to blockchain."),
                  std::string::npos)
            << height;
    }
}

}  // namespace
