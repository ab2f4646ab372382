// The consensus lock's primitives and the checksum that binds a database to
// these rules: stored-value reads that never mistake a failed read for a
// value, the mismatch report and refusal, and the checksum text against an
// independent generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "chain/validation/ConsensusChecks.h"
#include "support/StderrCapture.h"
#include "support/node_fixture.h"
#include "support/test_data.h"

namespace {

// A store of fixed values whose reads of `failingKey` fail with an I/O error
// (after writing garbage into the value, which a careless reader would keep).
class FixedStore final : public ChainStore {
public:
    // The transparent comparator std::less<> lets get() look up a string_view directly; with the
    // default comparator that find() would not compile.
    std::map<std::string, std::string, std::less<>> values;
    std::string failingKey;

    // The failing key is tested before the map, so it fails even if a value is stored under it. A
    // missing key leaves the caller's string as it was, while a failed read overwrites it; a
    // reader therefore has to go by the status and not by the string.
    StoreStatus get(std::string_view key, std::string& value) const override {
        if (key == failingKey) {
            value = "garbage";
            return StoreStatus::failure("IO error: disk on fire");
        }
        const auto found = values.find(key);
        if (found == values.end()) return StoreStatus::missing("NotFound: ");
        value = found->second;
        return StoreStatus::success();
    }
    // Writes are refused, so tests fill the store by assigning to values directly.
    StoreStatus put(std::string_view, std::string_view, bool) override { return StoreStatus::failure("read-only"); }
    StoreStatus remove(std::string_view, bool) override { return StoreStatus::failure("read-only"); }
    StoreStatus write(const StoreBatch&, bool) override { return StoreStatus::failure("read-only"); }
};

// The thrown text is the same for each mismatch; the key and both values appear just in the stderr
// report.
constexpr const char* kMismatch = "CONSENSUS MISMATCH: Cannot use DB created with different Block parameters";

// A stored empty string, an absent key and a failed read all come back as "", so the result of
// dbGet alone cannot tell them apart.
TEST(ConsensusChecks, DbGetGivesTheValueOrEmptyForMissingAndFailedReads) {
    FixedStore store;
    store.values = {{"cons_max_supply", "10512000000000000"}, {"empty", ""}};
    store.failingKey = "chain_id";
    EXPECT_EQ(ConsensusChecks::dbGet(store, "cons_max_supply"), "10512000000000000");
    EXPECT_EQ(ConsensusChecks::dbGet(store, "empty"), "");
    EXPECT_EQ(ConsensusChecks::dbGet(store, "absent"), "");
    // The store wrote "garbage" into the buffer before failing, so an empty result shows that the
    // buffer was dropped.
    EXPECT_EQ(ConsensusChecks::dbGet(store, "chain_id"), "");
}

TEST(ConsensusChecks, RequireDbValueReturnsSilentlyOnlyForAnExactMatch) {
    FixedStore store;
    store.values = {{"cons_max_tx_inputs", "1000"}, {"padded", "1000 "}};
    store.failingKey = "broken";

    const orvane::test::StderrCapture capture;
    EXPECT_NO_THROW(ConsensusChecks::requireDbValue(store, "/data/orvane", "cons_max_tx_inputs", "1000"));
    // A match writes nothing at all to stderr, not even a confirmation.
    EXPECT_EQ(capture.text(), "");

    // shownStored is what the report prints as the database value, which for absent and unreadable
    // keys is empty.
    struct Case {
        const char* key;
        const char* expected;
        const char* shownStored;
    };
    const Case cases[] = {
        {"padded", "1000", "1000 "},            // byte for byte: a trailing blank differs
        {"absent", "1000", ""},                 // a missing key reads as empty
        {"broken", "ORVANE-POWORV-V1", ""},     // a failed read too, never its garbage
        {"cons_max_tx_inputs", "999", "1000"},  // a different value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const orvane::test::StderrCapture capture2;
        const std::string error =
            orvane::test::errorOf([&] { ConsensusChecks::requireDbValue(store, "/data/orvane", c.key, c.expected); });
        const std::string report = capture2.text();
        EXPECT_EQ(error, kMismatch);
        EXPECT_NE(report.find("[X] FATAL: CONSENSUS MISMATCH - DATABASE LOCKED"), std::string::npos);
        // The blank after each value marks where it ends, so an expected 999 would not be
        // satisfied by a report showing 9990.
        EXPECT_NE(report.find("Parameter:         " + std::string(c.key) + " "), std::string::npos);
        EXPECT_NE(report.find("DB Value:          " + std::string(c.shownStored) + " "), std::string::npos);
        EXPECT_NE(report.find("Current Code:      " + std::string(c.expected) + " "), std::string::npos);
        EXPECT_NE(report.find("DB Path: /data/orvane "), std::string::npos);
        EXPECT_EQ(report.find("garbage"), std::string::npos);
        // The report opens with a line break, which keeps its first line from running on from
        // earlier stderr output.
        EXPECT_EQ(report.front(), '\n');
    }
}

TEST(ConsensusChecks, ChecksumTextMatchesTheIndependentGenerator) {
    // tests/data/generators/consensus_checksum.py prints the same text.
    const std::string text = ConsensusChecks::consensusChecksumText();
    // rfind with position 0 can match just at the start, so this is a prefix test. It shows a
    // change in the leading digits separately from one further along.
    EXPECT_EQ(text.rfind("62001000000000300105120525600100000000001", 0), 0u);
    // The adjacent literals join into one string, and the line breaks here are not part of it.
    // Since the whole text is compared, a changed value or a changed order of values fails the
    // test.
    EXPECT_EQ(text,
              "620010000000003001051205256001000000000012016SINGLE-AUTHENTICATED-INPUT-OWNER-CHANGE-ZERO-CONF-V1"
              "200020100000200005000360086400100001048576010001000498566464644014419400000072000000"
              "ORVANE-POWORV-V1POWORV-CUMULATIVE-WORK-V1POWORV-V1-STATE-BOUND-SHA3-BLAKE3-SEQUENTIAL-RAMWALK"
              "ORVANE-TX-SIGN-V1-GROUPED-WITNESSORVANE-TXID-V1-GROUPED-WITNESS"
              "ECDSA-SECP256K1-COMPRESSED-33-SPHINCS-SHAKE256F-64503382015178932832289961551"
              "d9c29fa27dbf1c5c2074617646543f2a1a64df72fed75e16a6be713579bb9694");
}

// Dividing the total by 525600 gives 19999999989, the sum of the per-block rewards over the
// epochs. The total lies 5781600 below the 10512000000000000 stored as cons_max_supply above,
// which is 11 orvlings for each of an epoch's 525600 blocks.
TEST(ConsensusChecks, TheoreticalMaxSupplyIsThePaidScheduleBelowTheCap) {
    // 34 epochs of 525600 blocks, the last paying 1 orvling a block.
    EXPECT_EQ(ConsensusChecks::theoreticalMaxSupply(), 10511999994218400);
}

// The checksum and version over the built-in constants, from the same generator.
TEST(ConsensusChecks, ChecksumAndVersionOfTheBuiltInConstants) {
    // The version string ends in this same checksum as lowercase hex without a leading zero, so a
    // change to the checksum has to be made in both expectations.
    EXPECT_EQ(Node::calculateConsensusChecksum(), 0x9d65413u);
    EXPECT_EQ(Node::getConsensusVersion(), "1.0.0-beta-9d65413");
}

class ConsensusIntegrityTest : public orvane::test::NodeFixture {
protected:
    // Runs before each test, so changes to totalMined or the tip made by one test do not reach
    // another.
    void SetUp() override { node = openNodeQuietly(); }

    // The integrity run's verdict and its lines.
    std::pair<bool, std::vector<std::string>> integrity() {
        // The capture starts just before the run and after the node was opened, so the returned
        // lines belong to the integrity check alone.
        orvane::test::StderrCapture capture;
        const bool passed = node->validateConsensusIntegrity();
        return {passed, capture.lines()};
    }

    std::unique_ptr<Node> node;
};

TEST_F(ConsensusIntegrityTest, SupplyAboveTheScheduleFailsTheRun) {
    EXPECT_EQ(node->calculateTheoreticalMaxSupply(), 10511999994218400);
    EXPECT_TRUE(node->validateConsensusParameters());

    // The limit is inclusive: a mined total equal to the theoretical maximum still passes.
    // Comparing the full list of lines also rules out extra warnings.
    node->totalMined = 10511999994218400;
    EXPECT_EQ(integrity(),
              (std::pair<bool, std::vector<std::string>>{true,
                                                         {"[CONSENSUS] Starting consensus integrity validation...",
                                                          "[CONSENSUS OK] All consensus integrity checks passed"}}));

    // One orvling more fails. The run ends at the parameter check, so no line from the chain check
    // follows the failure.
    node->totalMined = 10511999994218401;
    EXPECT_EQ(integrity(), (std::pair<bool, std::vector<std::string>>{
                               false,
                               {"[CONSENSUS] Starting consensus integrity validation...",
                                "[CONSENSUS] Current mined (10511999994218401) exceeds theoretical max "
                                "(10511999994218400)",
                                "[CONSENSUS FAIL] Chain parameters validation failed"}}));
}

TEST_F(ConsensusIntegrityTest, TipThatCannotBeCopiedOrSizedFailsTheRun) {
    struct Case {
        const char* name;
        int32_t index;
        std::string hash;
        std::string line;
    };
    // The reported size is the tip's index plus one, so -5 gives -4 and an empty chain would be
    // index -1. INT32_MAX gives 2147483648, which requires the addition to be done in a type wider
    // than int32_t. The last two cases use a non-zero hash so that they get past the never-set
    // check and reach the size check.
    const Case cases[] = {
        {"never-set tip", 0, std::string(64, '0'),
         "[CONSENSUS] Exception during chain consistency check: latestBlock is not properly set."},
        {"tip below the empty chain", -5, std::string(64, 'a'), "[CONSENSUS] Invalid chain size: -4"},
        {"tip at the largest height", INT32_MAX, std::string(64, 'a'), "[CONSENSUS] Invalid chain size: 2147483648"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The node is shared by all cases, so both fields are overwritten each time and nothing of
        // the previous tip's index or hash remains.
        node->latestBlock.index = c.index;
        node->latestBlock.hash = c.hash;
        const auto [passed, lines] = integrity();
        EXPECT_FALSE(passed);
        // The specific reason may stand anywhere in the output, but the verdict has to be the last
        // line. For the never-set tip this also shows that the exception is caught and turned into
        // a false result instead of leaving the run.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
        EXPECT_EQ(lines.back(), "[CONSENSUS FAIL] Existing chain violates consensus rules");
    }
}

}  // namespace
