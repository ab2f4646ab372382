/*
 * Checks the identity self-check from both sides: the built-in constants must pass, and a change
 * to a commitment input or a digest must end in a std::runtime_error. The tests go from the whole
 * Block::validateConsensusHash call down to requireConsensusHash and requireIdentity, which take
 * the expected and computed values as arguments, so a mismatch can be staged without touching the
 * constants. What the check prints counts as part of its behaviour, so a StderrCapture has to
 * exist before the call under test and be read after it.
 */
#include "consensus/BlockSelfCheck.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "pow/sha3_digest.h"
#include "support/StderrCapture.h"

namespace {

std::string sha3Hex(const std::string& text) {
    return PoWOrV::hashToHex(PoWOrV::finalHashSHA3(std::vector<uint8_t>(text.begin(), text.end())));
}

TEST(ConsensusSelfCheck, BuiltInIdentityPassesWithTwoLinesOnStderr) {
    const orvane::test::StderrCapture capture;
    EXPECT_TRUE(Block::validateConsensusHash());
    EXPECT_EQ(capture.text(),
              "[CONSENSUS] Consensus hash validated - node compatible with network\n[CONSENSUS] Hash: " +
                  std::string(ChainIdentity::EXPECTED_CONSENSUS_HASH) + "\n");
}

TEST(ConsensusSelfCheck, ChangedConstantIsRefusedWithTheFramedReport) {
    // One constant of the commitment changed: the genesis nonce.
    const std::string changed = sha3Hex(Block::buildConsensusCommitment(
        ChainIdentity::GENESIS_TIMESTAMP, ChainIdentity::GENESIS_NONCE + 1, std::string(ChainIdentity::GENESIS_HASH),
        std::string(ChainIdentity::GENESIS_POW_COMMITMENT)));
    // If the altered nonce did not reach the digest, the call below would compare equal values and
    // the test would say nothing about refusal.
    ASSERT_NE(changed, ChainIdentity::EXPECTED_CONSENSUS_HASH);

    const orvane::test::StderrCapture capture;
    try {
        ConsensusSelfCheck::requireConsensusHash(ChainIdentity::EXPECTED_CONSENSUS_HASH, changed);
        ADD_FAILURE() << "a changed constant was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "CONSENSUS VIOLATION: Modified Block detected - node incompatible with network");
    }
    const std::string report = capture.text();

    std::string rule;
    // Each pass appends one box-drawing character of three UTF-8 bytes, so the rule is 67
    // characters wide but 201 bytes long.
    for (int i = 0; i < 67; ++i) rule += "\xE2\x95\x90";
    const std::string opening = "\n" + rule + "\nCONSENSUS HASH MISMATCH - MODIFIED CODE DETECTED!\n" + rule +
                                "\n\n\xF0\x9F\x9A\xA8 CRITICAL SECURITY ALERT:\n";
    EXPECT_EQ(report.substr(0, opening.size()), opening);
    EXPECT_NE(report.find("Network Consensus Hash (expected):\n  " + std::string(ChainIdentity::EXPECTED_CONSENSUS_HASH) +
                          "\n\nYour Runtime Hash (calculated):\n  " + changed + "\n\nPossible causes:\n"),
              std::string::npos);
    const std::string closing = "   your blocks during parameter validation.\n\n" + rule + "\n\n";
    // Without this guard a short report would make the unsigned subtraction below wrap, and substr
    // would throw instead of giving a readable failure.
    ASSERT_GE(report.size(), closing.size());
    EXPECT_EQ(report.substr(report.size() - closing.size()), closing);
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 37) << "the report is 37 lines";
}

// The self-check compares the ChainGuard digests before the consensus hash:
// a changed rules text or initial state stops the node even when the
// consensus hash still matches.
TEST(ConsensusSelfCheck, EachChangedDigestIsRefusedByTheWholeCheck) {
    const ConsensusSelfCheck::Identity builtIn = ConsensusSelfCheck::builtInIdentity();
    const ConsensusSelfCheck::Identity computed = ConsensusSelfCheck::computedIdentity();
    // All three fields must agree before any is altered; otherwise a refusal in the loop could
    // come from a field the case did not touch.
    ASSERT_EQ(computed.aiRules, builtIn.aiRules);
    ASSERT_EQ(computed.aiInitialState, builtIn.aiInitialState);
    ASSERT_EQ(computed.consensusHash, builtIn.consensusHash);
    const std::string aiMismatch = "Alpha AI rules/initial-state commitment mismatch.";
    const std::string other = sha3Hex("another text");
    struct Case {
        const char* label;
        void (*change)(ConsensusSelfCheck::Identity&, const std::string&);
        std::string error;
    };
    const Case cases[] = {
        {"rules text", [](ConsensusSelfCheck::Identity& id, const std::string& v) { id.aiRules = v; }, aiMismatch},
        {"initial state", [](ConsensusSelfCheck::Identity& id, const std::string& v) { id.aiInitialState = v; },
         aiMismatch},
        {"consensus hash", [](ConsensusSelfCheck::Identity& id, const std::string& v) { id.consensusHash = v; },
         "CONSENSUS VIOLATION: Modified Block detected - node incompatible with network"},
    };
    for (const Case& c : cases) {
        // Each case starts again from the matching identity, so exactly one field differs when
        // requireIdentity runs.
        ConsensusSelfCheck::Identity changed = computed;
        c.change(changed, other);
        const orvane::test::StderrCapture capture;
        try {
            (void)ConsensusSelfCheck::requireIdentity(builtIn, changed);
            ADD_FAILURE() << c.label << " was accepted";
        } catch (const std::runtime_error& error) {
            // One side is a std::string, so this compares the message text and not two pointers.
            EXPECT_EQ(error.what(), c.error) << c.label;
        }
        // The capture is declared outside the try block so that it is still alive here, after the
        // exception has been handled.
        const std::string log = capture.text();
        EXPECT_EQ(log.find("[CONSENSUS] Consensus hash validated"), std::string::npos) << c.label;
    }
    // The third field is left at its default in both calls and the second must still match, so the
    // consensus hash takes no part in this comparison.
    EXPECT_FALSE(ConsensusSelfCheck::aiCommitmentMatches(builtIn, {other, builtIn.aiInitialState, {}}));
    EXPECT_TRUE(ConsensusSelfCheck::aiCommitmentMatches(builtIn, {builtIn.aiRules, builtIn.aiInitialState, {}}));
}

}  // namespace
