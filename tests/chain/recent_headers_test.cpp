// The recent headers follow the tip they are handed: a new block or a rewind
// onto a held block keeps the chain below, a switch to a sibling keeps the
// common parent, anything else starts over; the reach bounds what is held,
// and a block read from the store joins only where it links.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "chain/RecentHeaders.h"

namespace {

// Block `h` of branch `tag`; heights up to `forkAt` belong to branch "a".
Block header(const std::string& tag, int h, int forkAt = -1) {
    // With tag "b" and forkAt 4, height 5 is named "b5" and its parent "a4", so the branch links
    // onto the main run. The default of -1 shares no height.
    const auto name = [&](int height) { return (height <= forkAt ? std::string("a") : tag) + std::to_string(height); };
    Block block;
    block.index = h;
    block.hash = name(h);
    block.previousHash = h > 0 ? name(h - 1) : std::string(64, '0');
    // Blocks of another branch are 7 seconds later than those of "a" at the same height: a5 has
    // 1050, b5 has 1057. Shared heights keep equal times.
    block.timestamp = 1000 + 10 * h + (tag == "a" || h <= forkAt ? 0 : 7);
    return block;
}

// Both ends are included, so run("a", 5, 5) is a single block.
std::vector<Block> run(const std::string& tag, int from, int to, int forkAt = -1) {
    std::vector<Block> blocks;
    for (int h = from; h <= to; ++h) blocks.push_back(header(tag, h, forkAt));
    return blocks;
}

// The order of the operands is the order in which the tips are later handed in.
std::vector<Block> operator+(std::vector<Block> a, const std::vector<Block>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Height -> hash of what is held.
std::map<int32_t, std::string> held(const RecentHeaders& headers, int32_t top) {
    std::map<int32_t, std::string> out;
    // Every height is asked for, so a gap shows as a missing entry. The top must lie above the
    // highest tip used, or a header wrongly kept above the tip would go unseen.
    for (int32_t h = 0; h <= top; ++h) {
        if (const RecentHeaders::Header* found = headers.find(h)) out.emplace(h, found->hash);
    }
    return out;
}

std::map<int32_t, std::string> hashes(const std::vector<Block>& blocks) {
    std::map<int32_t, std::string> out;
    for (const Block& block : blocks) out.emplace(block.index, block.hash);
    return out;
}

TEST(RecentHeadersTest, FollowKeepsOnlyWhatLeadsToTheTip) {
    Block empty;
    empty.index = -1;
    Block restamped = header("a", 5);
    restamped.timestamp += 1;  // the tip's hash, other contents: the tip's own are taken
    // Each tip is judged by the parent it names. After a0 to a5, the tip b4 names a3, so a4 and a5
    // go and a0 to a3 stay. The tip b6 names b5 while a5 is held at that height, so only b6
    // remains.
    const struct {
        const char* name;
        std::vector<Block> tips;  // handed in, in order
        std::vector<Block> expected;
    } cases[] = {
        {"new blocks one by one", run("a", 0, 5), run("a", 0, 5)},
        {"the same tip again", run("a", 0, 5) + run("a", 5, 5), run("a", 0, 5)},
        {"rewind onto a held block", run("a", 0, 5) + run("a", 3, 3), run("a", 0, 3)},
        {"a sibling of the tip", run("a", 0, 5) + run("b", 5, 5, 4), run("a", 0, 4) + run("b", 5, 5, 4)},
        {"a branch one above a held block", run("a", 0, 5) + run("b", 4, 4, 3), run("a", 0, 3) + run("b", 4, 4, 3)},
        {"a tip two blocks ahead starts over", run("a", 0, 5) + run("a", 7, 7), run("a", 7, 7)},
        {"a branch tip whose parent is not held", run("a", 0, 5) + run("b", 6, 6, 3), run("b", 6, 6, 3)},
        {"the held tip's hash with another time", run("a", 0, 5) + std::vector<Block>{restamped},
         run("a", 0, 4) + std::vector<Block>{restamped}},
        {"an empty chain", run("a", 0, 5) + std::vector<Block>{empty}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reach exceeds every height used here, so whatever disappears was dropped by follow's
        // linking rules and not by the bound.
        RecentHeaders headers(100);
        for (const Block& tip : c.tips) headers.follow(tip);
        EXPECT_EQ(held(headers, 10), hashes(c.expected));
        for (const Block& block : c.expected) {
            // The hashes alone cannot tell the restamped tip from the one it replaces, so the
            // times are compared too. The assertion keeps the next line from following a null
            // pointer.
            ASSERT_NE(headers.find(block.index), nullptr);
            EXPECT_EQ(headers.find(block.index)->timestamp, block.timestamp);
        }
    }
}

TEST(RecentHeadersTest, TheReachBoundsWhatIsHeld) {
    RecentHeaders headers(3);
    // With a reach of 3 and the tip at 9, the lowest height held is 9 - 3 + 1 = 7. Block 6 would
    // link below block 7 and is still refused.
    for (const Block& tip : run("a", 0, 9)) headers.follow(tip);
    EXPECT_EQ(held(headers, 20), hashes(run("a", 7, 9)));
    EXPECT_FALSE(headers.remember(6, header("a", 6))) << "below the reach";
}

TEST(RecentHeadersTest, AStoredBlockJoinsOnlyWithinReachAndWhereItLinks) {
    RecentHeaders headers(6);
    headers.follow(header("a", 10));
    Block misplaced = header("a", 8);
    misplaced.index = 7;
    // The rows share one object and depend on their order. With the tip at 10 and a reach of 6,
    // the lowest height is 5. Block b8 fails because a9 names a8. Block a5 is kept while heights 4
    // and 6 are empty, as it has no neighbour to contradict it; then b6 fails because it names b5,
    // and a6 finally closes the gap between a5 and a7.
    const struct {
        const char* name;
        int32_t height;
        Block block;
        bool kept;
    } cases[] = {
        {"the block below the tip", 9, header("a", 9), true},
        {"a block that does not link to the one above", 8, header("b", 8, 7), false},
        {"the block that links", 8, header("a", 8), true},
        {"a height already held", 8, header("a", 8), false},
        {"a block that names another height", 8, misplaced, false},
        {"above the tip", 11, header("a", 11), false},
        {"the lowest height in reach, held apart", 5, header("a", 5), true},
        {"below the reach", 4, header("a", 4), false},
        {"a block that does not link to the one below", 6, header("b", 6, 4), false},
        {"a block that links to the one above", 7, header("a", 7), true},
        {"a block that links on both sides", 6, header("a", 6), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(headers.remember(c.height, c.block), c.kept);
    }
    // The refused blocks must have left no trace: the run from 5 to 10 is complete and holds only
    // branch "a".
    EXPECT_EQ(held(headers, 20), hashes(run("a", 5, 10)));
}

}  // namespace
