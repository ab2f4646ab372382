// Which pooled blocks a full pool judges unable to matter, shown through
// eviction: the pool is filled to its byte bound with blocks within reach
// of the tip, the block under test is pooled last, and one more admission
// must give up room. Blocks that cannot matter go however new they are;
// otherwise only the oldest filler goes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/fork_chains.h"

namespace {

using orvane::test::StderrCapture;
using orvane::testkit::ChainBuilder;

constexpr int kTip = 20;

class OrphanReachTest : public orvane::test::ForkFixture {
protected:
    void SetUp() override {
        chain.addBlocks(kTip);
        openOn(chain);
        ahead = chain;
        ahead.addBlocks(2);
        newcomerBytes = ahead.tip().toRawData().size();
    }

    // A stand-in pooled block, recorded the way admission records one.
    struct Stand {
        int index;
        std::string hash;
        std::string previousHash;
        uint32_t bits = Block::HARDCORE_BITS;
    };

    void stuff(const Stand& stand, size_t size) {
        const std::lock_guard<std::mutex> lock(node->orphanMutex);
        Block block;
        block.index = stand.index;
        block.hash = stand.hash;
        block.previousHash = stand.previousHash;
        block.bits = stand.bits;
        const auto entry = node->orphanBlocks.emplace(block.previousHash, block);
        node->orphanIndex.emplace(stand.hash, entry);
        node->orphanSizes.emplace(stand.hash, size);
        node->orphanBytes += size;
        node->orphanOrigins[stand.hash] = OrphanOrigin{++node->orphanArrivals, ""};
    }

    void emptyPool() {
        const std::lock_guard<std::mutex> lock(node->orphanMutex);
        node->orphanBlocks.clear();
        node->orphanIndex.clear();
        node->orphanSizes.clear();
        node->orphanBytes = 0;
        node->orphanOrigins.clear();
    }

    // Fills the pool with three fillers within reach and then `subject`,
    // each subject block as large as the newcomer, so that admitting the
    // newcomer overflows the byte bound by less than one block of either.
    // Returns the pooled blocks the admission gave up.
    std::vector<std::string> givenUpFor(const std::vector<Stand>& subject) {
        emptyPool();
        const size_t subjectBytes = subject.size() * newcomerBytes;
        const size_t filler = (Node::MAX_ORPHAN_BYTES - subjectBytes) / 3;
        std::vector<std::string> hashes;
        for (int i = 0; i < 3; ++i) {
            hashes.push_back("filler-" + std::to_string(i));
            stuff({kTip + 3, hashes.back(), "waiting-parent"}, filler);
        }
        for (const Stand& stand : subject) {
            stuff(stand, newcomerBytes);
            hashes.push_back(stand.hash);
        }
        {
            const std::lock_guard<std::mutex> lock(node->orphanMutex);
            node->orphanSizes.at("filler-0") += Node::MAX_ORPHAN_BYTES - node->orphanBytes;
            node->orphanBytes = Node::MAX_ORPHAN_BYTES;
        }
        {
            const StderrCapture quiet;
            node->addOrphanBlock(ahead.tip());
        }
        EXPECT_TRUE(node->hasOrphanBlock(ahead.tip().hash));
        std::vector<std::string> gone;
        for (const std::string& hash : hashes) {
            if (!node->hasOrphanBlock(hash)) gone.push_back(hash);
        }
        return gone;
    }

    // A pooled branch from the active block at `fork`, `length` blocks long.
    std::vector<Stand> branchFrom(int fork, int length, const std::string& tag) const {
        std::vector<Stand> blocks;
        std::string previous = chain.blocks()[fork].hash;
        for (int i = 1; i <= length; ++i) {
            const std::string hash = tag + "-" + std::to_string(fork + i);
            blocks.push_back({fork + i, hash, previous});
            previous = hash;
        }
        return blocks;
    }

    ChainBuilder chain;
    ChainBuilder ahead;
    size_t newcomerBytes = 0;
};

TEST_F(OrphanReachTest, BlocksFarAboveTheTipOrOnDeepBranchesThatCannotWinAreGivenUpFirst) {
    const int deepFork = kTip - kOrphanReach - 1;  // one height deeper than the reach
    const struct {
        const char* name;
        std::vector<Stand> subject;
        bool cannotMatter;
    } cases[] = {
        {"a block exactly the reach above the tip", {{kTip + kOrphanReach, "at-reach", "waiting-parent"}}, false},
        {"a block one above the reach", {{kTip + kOrphanReach + 1, "past-reach", "waiting-parent"}}, true},
        {"a deep branch whose parent is not on the chain",
         {{deepFork + 1, "stray-root", std::string(64, 'a')}, {deepFork + 2, "stray-top", "stray-root"}},
         true},
        {"a deep branch of equal work", branchFrom(deepFork, kTip - deepFork, "equal"), true},
        {"a deep branch of one block more", branchFrom(deepFork, kTip - deepFork + 1, "heavier"), false},
        {"a branch forking within reach", branchFrom(kTip - kOrphanReach, 2, "near"), false},
        {"bits easier than any branch within reach may carry",
         {{kTip + 2, "easy", "waiting-parent", 0x1e01fffe}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        for (const Stand& stand : c.subject) expected.push_back(stand.hash);
        // Blocks that cannot matter all go (they make room for the next
        // admissions too); otherwise the oldest filler goes.
        EXPECT_EQ(givenUpFor(c.subject), c.cannotMatter ? expected : std::vector<std::string>{"filler-0"});
    }
}

}  // namespace
