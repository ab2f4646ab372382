// The order in which a full orphan pool gives blocks up: what cannot matter
// first, then the blocks of a sender over its fair share, then the oldest.
#include "chain/OrphanEviction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

OrphanCandidate pooled(const std::string& hash, size_t bytes, uint64_t arrival, const std::string& source,
                       bool cannotMatter = false) {
    return OrphanCandidate{hash, bytes, OrphanOrigin{arrival, source}, cannotMatter};
}

TEST(OrphanEviction, GivesWayInOrderUntilThePoolFits) {
    // Bounds of 8 blocks or 1000 bytes: a fair share is 2 blocks or 250 bytes.
    const struct {
        const char* name;
        size_t maxBlocks;
        std::vector<OrphanCandidate> pool;
        std::vector<std::string> victims;
    } cases[] = {
        {"a pool within its bounds keeps everything",
         8,
         {pooled("a", 500, 1, ""), pooled("b", 500, 2, "", true)},
         {}},
        {"what cannot matter goes first, however new",
         8,
         {pooled("a1", 10, 1, ""), pooled("a2", 10, 2, ""), pooled("a3", 10, 3, ""), pooled("a4", 10, 4, ""),
          pooled("a5", 10, 5, ""), pooled("a6", 10, 6, ""), pooled("a7", 10, 7, ""), pooled("a8", 10, 8, ""),
          pooled("dead", 10, 9, "", true)},
         {"dead"}},
        {"a sender over its share loses its oldest before an older block of another",
         8,
         {pooled("honest", 10, 1, "192.0.2.1"), pooled("p2", 10, 2, "p"), pooled("p3", 10, 3, "p"),
          pooled("p4", 10, 4, "p"), pooled("p5", 10, 5, "p"), pooled("p6", 10, 6, "p"), pooled("p7", 10, 7, "p"),
          pooled("p8", 10, 8, "p"), pooled("p9", 10, 9, "p")},
         {"p2"}},
        // x holds 300 bytes; after one eviction it holds 200, within its
        // share, and the oldest block goes next.
        {"shares are counted anew after each eviction",
         100,
         {pooled("y1", 600, 1, ""), pooled("x2", 100, 2, "x"), pooled("x3", 100, 3, "x"), pooled("x4", 100, 4, "x"),
          pooled("o5", 400, 5, "")},
         {"x2", "y1"}},
        {"blocks without a known sender have no share to exceed",
         100,
         {pooled("u1", 400, 1, ""), pooled("u2", 400, 2, ""), pooled("u3", 400, 3, "")},
         {"u1"}},
        {"the newest block may be the one that goes",
         100,
         {pooled("old", 900, 1, ""), pooled("new", 200, 2, "", true)},
         {"new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chooseOrphanEvictions(c.pool, c.maxBlocks, 1000), c.victims);
    }
}

}  // namespace
