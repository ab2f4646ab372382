// The bytes that fix ChainGuard's identity: the rules text, the state
// encoding, the initial commitment, the built-in digests and the profile.
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "chainguard_test_helpers.h"
#include "consensus/AI_Neural_Link.h"
#include "consensus/ChainIdentity.h"
#include "support/test_data.h"

namespace {

using namespace ChainGuardV1;

// Parsed once and shared by the tests here; the static keeps the returned reference valid.
const nlohmann::json& golden() {
    static const nlohmann::json data = orvane::test::readJson("chainguard_golden.json");
    return data;
}

uint32_t be32At(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    // The cast to uint8_t matters where char is signed: a byte such as 0xff would otherwise be
    // sign-extended and overwrite the bytes already collected. For example, 00 00 10 00 gives
    // 4096. Reading past the end makes at() throw.
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes.at(offset + i));
    return value;
}

uint64_t be64At(const std::string& bytes, size_t offset) {
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return (uint64_t{be32At(bytes, offset)} << 32) | be32At(bytes, offset + 4);
}

TEST(ChainGuardIdentity, RulesTextIsByteExact) {
    const std::string rules = rulesText();
    EXPECT_EQ(rules.size(), 593u);
    EXPECT_EQ(rules.size(), golden()["rulesTextLength"].get<size_t>());
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(rules.rfind("ChainGuard-V1;fixed-readout-8x16x8;", 0), 0u);
    EXPECT_TRUE(rules.ends_with(";fork=accepted-chain-only;role=advisory"));
    EXPECT_EQ(sha3Hex(rules), golden()["rulesSha3"].get<std::string>());
}

TEST(ChainGuardIdentity, InitialStateEncodesAtKnownOffsets) {
    const std::string bytes = stateBytes(State{});
    ASSERT_EQ(bytes.size(), STATE_BYTES);
    EXPECT_EQ(sha3Hex(bytes), golden()["initialStateBytesSha3"].get<std::string>());

    struct Field {
        size_t offset;
        uint32_t value;
        const char* what;
    };
    // A row holds 16 readout weights and a bias, 17 * 4 = 68 bytes, so output 7's bias is at 7 *
    // 68 + 64 = 540 and the gradients start at 8 * 68 = 544. Weights are stored plus 4096, so
    // weight 0 reads 4096 and bias 512 reads 4608. Gradients are stored plus 2^31, so zero reads
    // 0x80000000.
    const Field fields[] = {
        {0, 4096, "first readout weight"},   {60, 4096, "last readout weight of output 0"},
        {64, 4608, "bias of output 0"},      {68, 4096, "first readout weight of output 1"},
        {540, 4608, "bias of output 7"},     {544, 0x80000000u, "first gradient"},
        {1084, 0x80000000u, "last gradient"}, {1088, 0, "first previous feature"},
        {1120, 0, "sample count"},           {1144, 0, "last epoch height"},
    };
    for (const auto& field : fields) EXPECT_EQ(be32At(bytes, field.offset), field.value) << field.what;
}

TEST(ChainGuardIdentity, StateEncodingOffsetsSignedValuesAndKeepsOrder) {
    // Extremes of every signed field, so a sign or offset slip shows at once.
    State state;
    state.weights[0][0] = -4096;
    state.weights[0][1] = 4096;
    state.weights[7][BIAS_INDEX] = -1;
    state.gradient[0][0] = -1;
    state.gradient[0][1] = -2147483647;
    state.gradient[7][BIAS_INDEX] = 123456789;
    state.previousFeatures = {0, 1, 2, 3, 4, 5, 6, 1024};
    state.sampleCount = 199;
    state.sumSquaredError = 0x0102030405060708ull;
    state.lastLoss = 0xfedcba9876543210ull;
    state.epochs = 0x11223344u;
    state.lastEpochHeight = 0xa0b0c0d0u;

    const std::string bytes = stateBytes(state);
    ASSERT_EQ(bytes.size(), STATE_BYTES);
    // The lowest weight, -4096, maps to 0 and the highest, 4096, to 8192, so the encoded value is
    // never negative.
    EXPECT_EQ(be32At(bytes, 0), 0u);
    EXPECT_EQ(be32At(bytes, 4), 8192u);
    EXPECT_EQ(be32At(bytes, 540), 4095u);
    EXPECT_EQ(be32At(bytes, 544), 0x7fffffffu);
    // -2147483647 + 2147483648 = 1. The gradient is wider than 32 bits in memory, but its encoding
    // has only four bytes.
    EXPECT_EQ(be32At(bytes, 548), 1u);
    EXPECT_EQ(be32At(bytes, 1084), 2147483648u + 123456789u);
    EXPECT_EQ(be32At(bytes, 1092), 1u);
    EXPECT_EQ(be32At(bytes, 1116), 1024u);
    EXPECT_EQ(be32At(bytes, 1120), 199u);
    // The error sum and the last loss take eight bytes each, which is why the epoch count follows
    // at 1124 + 16 = 1140. Distinct byte values reveal a swapped half or a reversed order.
    EXPECT_EQ(be64At(bytes, 1124), 0x0102030405060708ull);
    EXPECT_EQ(be64At(bytes, 1132), 0xfedcba9876543210ull);
    EXPECT_EQ(be32At(bytes, 1140), 0x11223344u);
    EXPECT_EQ(be32At(bytes, 1144), 0xa0b0c0d0u);
}

TEST(ChainGuardIdentity, InitialCommitmentIsHeaderRulesAndInitialState) {
    const std::string bytes = initialCommitmentBytes();
    // The total is 16 header bytes, 593 bytes of rules, one newline and 1148 bytes of state. Any
    // change in the length of the rules text moves the state and changes the digest.
    ASSERT_EQ(bytes.size(), 1758u);
    EXPECT_EQ(bytes.size(), golden()["initialCommitmentLength"].get<size_t>());
    EXPECT_EQ(bytes.substr(0, 16), "CGAI-INITIAL-V1\n");
    EXPECT_EQ(bytes.substr(16, 593), rulesText());
    EXPECT_EQ(bytes[609], '\n');
    EXPECT_EQ(bytes.substr(610), stateBytes(State{}));
    EXPECT_EQ(sha3Hex(bytes), golden()["initialCommitmentSha3"].get<std::string>());
}

TEST(ChainGuardIdentity, BuiltInDigestsAreComputedFromTheTexts) {
    // These constants have to be regenerated whenever the rules text or the state encoding
    // changes, because they are compared with digests computed from the current code.
    EXPECT_EQ(sha3Hex(rulesText()), ChainIdentity::AI_RULES);
    EXPECT_EQ(sha3Hex(initialCommitmentBytes()), ChainIdentity::AI_INITIAL_STATE);
}

TEST(ChainGuardIdentity, ProfileHashNamesRulesInitialStateGenesisAndConsensus) {
    const auto& profile = golden()["profile"];
    const std::string rules = golden()["rulesSha3"];
    const std::string initial = golden()["initialCommitmentSha3"];
    EXPECT_EQ(profileHashFor(rules, initial, profile["genesisHash"].get<std::string>(),
                             profile["consensusHash"].get<std::string>()),
              profile["profileHash"].get<std::string>());

    const std::string& builtIn = ChainGuardNeural::profileHash();
    EXPECT_TRUE(isLowerHex64(builtIn));
    // Comparing addresses shows that both calls return the same object; equal text alone would not
    // prove that.
    EXPECT_EQ(&builtIn, &ChainGuardNeural::profileHash()) << "computed once and kept";
    EXPECT_EQ(ChainGuardNeural::requestTag(), "CGAI/1/" + builtIn);
    // The prefix "CGAI/1/" has 7 characters and the profile hash 64.
    EXPECT_EQ(ChainGuardNeural::requestTag().size(), 71u);
}

TEST(ChainGuardIdentity, ProfileRefusesDigestsThatDoNotMatchTheRules) {
    const std::string rules(ChainIdentity::AI_RULES);
    const std::string initial(ChainIdentity::AI_INITIAL_STATE);
    const std::string genesis(ChainIdentity::GENESIS_HASH);
    const std::string consensus(ChainIdentity::EXPECTED_CONSENSUS_HASH);
    std::string otherRules = rules;
    // Swapping one character for '0' or '1' keeps the digest 64 lower-case hex characters long, so
    // it is refused for its value and not for its form.
    otherRules[0] = otherRules[0] == '0' ? '1' : '0';
    std::string otherInitial = initial;
    otherInitial[63] = otherInitial[63] == '0' ? '1' : '0';
    std::string upperRules = rules;
    // Upper case names the same digest value but must still be refused: digests are compared as
    // text, and lower case is the only accepted form.
    for (char& c : upperRules) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* what;
        std::string rules, initial;
        const char* message;
    };
    const Case cases[] = {
        {"rules digest", otherRules, initial, "ChainGuard V1 rules identity mismatch"},
        {"initial digest", rules, otherInitial, "ChainGuard V1 initial state differs from Alpha commitment"},
        {"upper-case rules digest", upperRules, initial, "ChainGuard V1 rules identity mismatch"},
    };
    // Each case spoils one digest and leaves the other correct, so the expected message also shows
    // which of the two comparisons failed.
    for (const auto& c : cases) {
        try {
            (void)profileHashFor(c.rules, c.initial, genesis, consensus);
            ADD_FAILURE() << c.what << " accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message) << c.what;
        }
    }
}

}  // namespace
