// What a block batch's look-ahead decodes early: a bounded run of entries
// right after the one being imported, never past an entry it leaves to the
// import (one the chain may hold, which it tries again once the import has
// passed it; one that does not decode, after which it stops for the batch).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/SignatureCheckPool.h"
#include "common/ByteIO.h"
#include "net/sync/BatchLookAhead.h"
#include "support/serving_fixture.h"
#include "testkit/ChainBuilder.h"

namespace {

using orvane::ByteReader;
using orvane::net::BatchLookAhead;

// A container of the entries and where each entry's bytes start in it.
struct Container {
    std::string bytes;
    std::vector<size_t> entryStarts;

    [[nodiscard]] std::span<const uint8_t> span() const {
        return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    }
    [[nodiscard]] const uint8_t* entry(size_t i) const { return span().data() + entryStarts[i]; }
    // A reader at entry `i` (at its length).
    [[nodiscard]] ByteReader readerAt(size_t i) const {
        ByteReader reader(span());
        (void)reader.readBytes(entryStarts[i] - 4, "skip");
        return reader;
    }
};

Container containerOf(const std::vector<std::string>& entries) {
    Container c;
    const auto put = [&](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) c.bytes.push_back(static_cast<char>(value >> shift));
    };
    put(static_cast<uint32_t>(entries.size()));
    for (const std::string& entry : entries) {
        put(static_cast<uint32_t>(entry.size()));
        c.entryStarts.push_back(c.bytes.size());
        c.bytes += entry;
    }
    return c;
}

class BatchLookAheadTest : public orvane::test::ServingTest {
protected:
    void SetUp() override { open(2); }

    // Which entries `take` hands out, walking the container in order.
    std::vector<bool> taken(BatchLookAhead& ahead, const Container& c) {
        std::vector<bool> out;
        for (size_t i = 0; i < c.entryStarts.size(); ++i) out.push_back(ahead.take(c.entry(i)) != nullptr);
        return out;
    }

    SignatureCheckPool pool{1};
};

TEST_F(BatchLookAheadTest, HoldsABoundedRunOfEntriesRightAfterTheImport) {
    orvane::testkit::ChainBuilder chain = orvane::test::sharedChain(2);
    std::vector<std::string> entries;
    for (size_t i = 0; i < BatchLookAhead::kBlocksAhead + 3; ++i) entries.push_back(chain.addBlock().toRawData());
    const Container c = containerOf(entries);

    BatchLookAhead ahead(*node, pool, "192.0.2.7");
    ahead.fill(c.readerAt(0), static_cast<uint32_t>(entries.size()));
    std::vector<bool> expected(entries.size(), false);
    for (size_t i = 0; i < BatchLookAhead::kBlocksAhead; ++i) expected[i] = true;
    EXPECT_EQ(taken(ahead, c), expected);
}

TEST_F(BatchLookAheadTest, StopsAtAnEntryItLeavesToTheImport) {
    orvane::testkit::ChainBuilder chain = orvane::test::sharedChain(2);
    const std::string stored = chain.blocks()[2].toRawData();
    const std::string three = chain.addBlock().toRawData();
    const std::string four = chain.addBlock().toRawData();
    const struct {
        const char* what;
        std::vector<std::string> entries;
        std::vector<bool> firstFill;  // taken after a fill at entry 0
        std::vector<bool> afterFirst; // taken after a fill at entry 1, once the import passed entry 0
    } cases[] = {
        {"a block the chain holds: tried again once passed", {stored, three, four}, {false, false, false},
         {false, true, true}},
        {"a block that does not decode: nothing more this batch", {three, "garbage", four}, {true, false, false},
         {false, false, false}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const Container c = containerOf(row.entries);
        {
            BatchLookAhead ahead(*node, pool, "192.0.2.7");
            ahead.fill(c.readerAt(0), 3);
            EXPECT_EQ(taken(ahead, c), row.firstFill);
        }
        BatchLookAhead ahead(*node, pool, "192.0.2.7");
        ahead.fill(c.readerAt(0), 3);
        (void)ahead.take(c.entry(0));
        ahead.fill(c.readerAt(1), 2);
        EXPECT_EQ(taken(ahead, c), row.afterFirst);
    }
}

}  // namespace
