/*
 * Runs the checks that a block links to its parent, is not too far in the future and agrees with
 * the fixed block 0, and compares both the result and the text written to stderr. Each table row
 * goes through run(), which captures stderr around one call, and error() builds the line expected
 * of a refusal. The fixture installs a global locale that groups digits, so a message that
 * formatted its numbers through that locale would fail the comparison.
 */
#include <ctime>
#include <functional>
#include <limits>
#include <locale>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "support/StderrCapture.h"

namespace {

const std::string kGenesis = Block::HARDCORE_HASH;
const std::string kZeros(64, '0');
const std::string kCanonical(64, 'e');
constexpr int64_t kCheckpointTime = 1789328322;

struct Verdict {
    bool result;
    std::string stderrText;
};

// The text is read while the capture object is still alive; its scope ends with the function, so
// the output of one check does not reach the next Verdict.
Verdict run(const std::function<bool()>& check) {
    const orvane::test::StderrCapture capture;
    const bool result = check();
    return {result, capture.text()};
}

std::string error(const std::string& code, const std::string& message) {
    return "[BLOCK ERROR] " + code + ": " + message + "\n";
}

// Numbers must come out ungrouped whatever the global locale.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    // Groups of three digits: under this facet a plain stream would print 7201 as 7,201.
    std::string do_grouping() const override { return "\3"; }
};

class BlockChainChecks : public testing::Test {
protected:
    // The locale object owns the facet and deletes it with its last copy. global() returns the
    // locale it replaces, which TearDown puts back so that later tests are not affected.
    void SetUp() override { previous_ = std::locale::global(std::locale(std::locale::classic(), new GroupingPunct)); }
    void TearDown() override { std::locale::global(previous_); }

private:
    std::locale previous_;
};

TEST_F(BlockChainChecks, ChainConnection) {
    const std::string other(64, '1');
    // Emptiness is tested before length, so an empty hash is not reported as 0 characters. The
    // length refusal also covers characters outside lowercase hex, which is why the last row
    // reports 64 and 64. Block 0 must match both fixed hashes, while block 5 accepts two unrelated
    // canonical ones.
    const struct {
        const char* name;
        std::string hash;
        std::string previous;
        int32_t height;
        Verdict expected;
    } cases[] = {
        {"genesis", kGenesis, kZeros, 0, {true, ""}},
        {"block 0 with another hash", other, kZeros, 0,
         {false, error("HARDCORE_ORVANE_BLOCK_HASH",
                       "Orvane Block 0 hash mismatch. Expected: " + kGenesis + ", Got: " + other)}},
        {"block 0 with a parent", kGenesis, other, 0,
         {false, error("HARDCORE_ORVANE_BLOCK_PREV",
                       "Orvane Block 0 previous hash mismatch. Expected: " + kZeros + ", Got: " + other)}},
        {"any two canonical hashes", kCanonical, other, 5, {true, ""}},
        {"empty hash", "", other, 123456,
         {false, error("HARDCORE_CHAIN_CONNECTION", "Block 123456 has empty hash or previous hash")}},
        {"empty previous hash", other, "", 5,
         {false, error("HARDCORE_CHAIN_CONNECTION", "Block 5 has empty hash or previous hash")}},
        {"63-character hash", std::string(63, 'a'), other, 5,
         {false, error("HARDCORE_HASH_LENGTH", "Block 5 has invalid hash length. Hash: 63 chars, PrevHash: 64 chars")}},
        {"upper-case previous hash", kCanonical, "A" + std::string(63, 'a'), -3,
         {false, error("HARDCORE_HASH_LENGTH", "Block -3 has invalid hash length. Hash: 64 chars, PrevHash: 64 chars")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict verdict = run([&] { return Block::hasValidChainConnection(c.hash, c.previous, c.height); });
        EXPECT_EQ(verdict.result, c.expected.result);
        EXPECT_EQ(verdict.stderrText, c.expected.stderrText);
    }
}

TEST_F(BlockChainChecks, FutureTimeLimit) {
    // A time is a function of the current second because the loop below may need to compute it
    // again. The limit of 7200 seconds is inclusive and applies to the future alone; a negative
    // height is refused without a message.
    const struct {
        const char* name;
        int32_t height;
        std::function<int64_t(int64_t)> timestampAt;  // from the current time
        Verdict expected;
    } cases[] = {
        {"7200 s ahead", 9, [](int64_t now) { return now + 7200; }, {true, ""}},
        {"7201 s ahead", 1234567, [](int64_t now) { return now + 7201; },
         {false, error("HARDCORE_TIME_CHECK", "Block 1234567 timestamp too far in future: 7201 seconds ahead (max: 7200)")}},
        {"a year in the past", 9, [](int64_t now) { return now - 31536000; }, {true, ""}},
        {"the most negative time", 9, [](int64_t) { return std::numeric_limits<int64_t>::min(); }, {true, ""}},
        {"negative height", -1, [](int64_t now) { return now; }, {false, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Repeat until the clock did not tick during the check, so the boundary is exact.
        Verdict verdict;
        // The unequal start values force a first pass. If the second changed during the check, a
        // time of before + 7201 would be only 7200 ahead when examined and pass, so that verdict
        // is thrown away and the check repeated.
        for (std::time_t before = 0, after = 1; before != after;) {
            before = std::time(nullptr);
            verdict = run([&] { return Block::isAllowedFork(c.height, c.timestampAt(before)); });
            after = std::time(nullptr);
        }
        EXPECT_EQ(verdict.result, c.expected.result);
        EXPECT_EQ(verdict.stderrText, c.expected.stderrText);
    }
}

// Block 0 must carry the fixed hash and a time within 7200 seconds either way of the checkpoint;
// heights 1 and -1 pass without output even with an empty hash. For the most negative time the
// distance is 2^63 + 1789328322 = 9223372038644104130, more than int64_t can hold.
TEST_F(BlockChainChecks, HardCheckpointOfBlockZero) {
    // Marks rows whose output carries the current time, which is matched by pattern rather than by
    // equality.
    const std::string valid = "VALID";
    const struct {
        const char* name;
        int32_t height;
        std::string hash;
        int64_t timestamp;
        Verdict expected;
    } cases[] = {
        {"checkpoint time", 0, kGenesis, kCheckpointTime, {true, valid}},
        {"7200 s later", 0, kGenesis, kCheckpointTime + 7200, {true, valid}},
        {"7200 s earlier", 0, kGenesis, kCheckpointTime - 7200, {true, valid}},
        {"7201 s later", 0, kGenesis, kCheckpointTime + 7201,
         {false, error("HARDCORE_CHECKPOINT_TIME", "Block 0 timestamp too different from checkpoint (7201 seconds diff)")}},
        {"7201 s earlier", 0, kGenesis, kCheckpointTime - 7201,
         {false, error("HARDCORE_CHECKPOINT_TIME", "Block 0 timestamp too different from checkpoint (7201 seconds diff)")}},
        {"the most negative time", 0, kGenesis, std::numeric_limits<int64_t>::min(),
         {false, error("HARDCORE_CHECKPOINT_TIME",
                       "Block 0 timestamp too different from checkpoint (9223372038644104130 seconds diff)")}},
        {"another hash", 0, kCanonical, kCheckpointTime,
         {false, error("HARDCORE_CHECKPOINT_VIOLATION",
                       "Block 0 violates hardcore checkpoint! Expected hash: " + kGenesis + ", Got: " + kCanonical)}},
        {"block 1, any hash", 1, "", 0, {true, ""}},
        {"negative height", -1, "", 0, {true, ""}},
    };
    const std::regex validLine(R"(\[BLOCK INFO [0-9-]{10} [0-9:]{8}\] HARDCORE_CHECKPOINT_VALID: )"
                               R"(Block 0 successfully validated against hardcore checkpoint\n)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict verdict = run([&] { return Block::isValidAgainstCheckpoints(c.height, c.hash, c.timestamp); });
        EXPECT_EQ(verdict.result, c.expected.result);
        if (c.expected.stderrText == valid) {
            EXPECT_TRUE(std::regex_match(verdict.stderrText, validLine)) << verdict.stderrText;
        } else {
            EXPECT_EQ(verdict.stderrText, c.expected.stderrText);
        }
    }
}

}  // namespace
