/*
 * Pins the consensus commitment, a long text of NAME=value pairs, and the hash and coinbase
 * message that go with it. The expected text is spelled out by hand in expectedCommitment and
 * compared with Block's own builder, then hashed to check the consensus hash. Both comparisons are
 * repeated under a global locale that groups digits, since a single comma in a number would change
 * the text and thus the hash.
 */
#include <locale>
#include <string>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "consensus/ChainIdentity.h"
#include "pow/sha3_digest.h"

namespace {

// The commitment text assembled here, independently of the builder.
std::string expectedCommitment(const std::string& timestamp, const std::string& nonce, const std::string& hash,
                               const std::string& powCommitment) {
    const std::string rules(ChainIdentity::AI_RULES);
    const std::string initial(ChainIdentity::AI_INITIAL_STATE);
    // Order, spelling and the closing semicolon all count, because the whole string is hashed.
    // Four values come from the arguments and two from ChainIdentity, which appear twice: on their
    // own and inside ALPHA_COINBASE_MESSAGE. The rest are written as literals, so changing a
    // constant in the builder makes the comparison fail.
    return "ONE_ORV=1000000000;MAX_SUPPLY=10512000000000000;TARGET_BLOCK_TIME=300;BLOCKS_PER_YEAR=105120;"
           "HALVING_INTERVAL=525600;INITIAL_REWARD=10000000000;SUBSIDY_FIRST_HEIGHT=1;DIFFICULTY_INTERVAL=2016;"
           "REQUIRED_CONFIRMATIONS=6;CHANGE_POLICY=SINGLE-AUTHENTICATED-INPUT-OWNER-CHANGE-ZERO-CONF-V1;"
           "COINBASE_MATURITY=200;PQ_ACTIVATION=0;AI_ACTIVATION=200;AI_VERSION=1;"
           "AI_RULES=" + rules + ";AI_INITIAL_STATE=" + initial + ";AI_TRAINING_INTERVAL=200;"
           "ALPHA_COINBASE_MESSAGE=SINGLE-AUTHENTICATED-INPUT-OWNER-CHANGE-ZERO-CONF-V1|CGAI:1:" + rules + ":" +
           initial + ":200:200;"
           "CHECKPOINT_COUNT=20;MIN_OUTPUT_DUST=100000;MIN_TX_FEE_KB=20000;MAX_MEMPOOL_TXS=5000;"
           "MEMPOOL_RETENTION=3600;MAX_MEMPOOL_AGE=86400;POWORV_BASE_RAM_MB=2048;POWORV_BASE_STEPS=1024;"
           "POWORV_BASE_WORK_ITEMS=64;POWORV_RAM_COEFF_MILLI=100;POWORV_STEPS_COEFF_MILLI=100;"
           "POWORV_MEMORY_PROFILE=BITS-ADAPTIVE-2048MB-1024-STEPS-MAX14746-V1;POWORV_MAX_RAM_MB=14746;"
           "POWORV_MAX_STEPS=14746;POWORV_LEVEL_MULTIPLIER=97;POWORV_MANTISSA_SHIFT=11;POWORV_SCALING_DIVISOR=14;"
           "ALPHA_TIMESTAMP=" + timestamp + ";ALPHA_NONCE=" + nonce + ";ALPHA_VERSION=1;ALPHA_HASH=" + hash +
           ";ALPHA_HASH_POWORV=" + powCommitment + ";ALPHA_BITS=1e00ffff;"
           "MAX_HEIGHT_DIFF=0;MAX_REORG_BLOCKS=0;IMMUTABLE_DEPTH=0;MAX_BLOCK_TIME_GAP=7200;MAJOR_FORK_MAX_PERCENT=0;"
           "MAJOR_FORK_CONFIRMATIONS=0;MIN_PEER_CONSENSUS=0;PEER_AGREEMENT_THRESHOLD=0;MAX_HASH_LEN=64;"
           "MAX_MERKLE_LEN=64;BLOCK_WIRE_MAGIC=4f525642;NETWORK_MESSAGE_MAGIC=4f525641;BLOCK_WIRE_VERSION=1;"
           "MAX_UTXO_SNAPSHOT=268435456;MAX_UTXO_ENTRIES=10000000;MAX_BLOCK_DATA=16777216;MAX_TX_COUNT=10000;"
           "MAX_TX_SIZE=10485760;MAX_TX_INPUTS=1000;MAX_TX_OUTPUTS=1000;MAX_PQ_SIG=49856;MAX_PQ_KEY=64;"
           "MAX_COMMITMENT=64;MAX_TXID=64;MAX_ADDR=40;MAX_ECDSA_SIG=144;MAX_ECDSA_KEY=194;PROTECTION_ACTIVATION=0;"
           "MIN_HEIGHT_PERCENT=0;MAX_TIME_BEHIND=0;NETWORK_ID=ORVANE-POWORV-V1;"
           "TX_SIGNING_FORMAT=ORVANE-TX-SIGN-V1-GROUPED-WITNESS;TXID_FORMAT=ORVANE-TXID-V1-GROUPED-WITNESS;"
           "HYBRID_KEY_FORMAT=ECDSA-SECP256K1-COMPRESSED-33-SPHINCS-SHAKE256F-64;"
           "UTXO_ROOT_FORMAT=ORVANE-UTXO-MERKLE-V1;LIGHT_WALLET_SYNC=POWORV-HEADERS-UTXO-ROOT-V1;"
           "RAM_CHECKPOINT_STATUS=NONCONSENSUS-CANONICAL-EMPTY;FORK_CHOICE=POWORV-CUMULATIVE-WORK-V1;"
           "POW_ALGORITHM=POWORV-V1-STATE-BOUND-SHA3-BLAKE3-SEQUENTIAL-RAMWALK;";
}

// A numeric punctuation that groups thousands, as many national locales do.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

class GlobalGroupingLocale {
public:
    // Installs the locale and keeps the former one in a single step. The locale takes ownership of
    // the facet.
    GlobalGroupingLocale() : previous_(std::locale::global(std::locale(std::locale::classic(), new GroupingPunct))) {}
    ~GlobalGroupingLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

// The second row shows that the builder takes its arguments as given: a negative time, the largest
// 64-bit nonce, text that is not hex and an empty commitment all go in unchanged.
TEST(BlockConsensus, CommitmentTextForGivenArguments) {
    const struct {
        int64_t timestamp;
        uint64_t nonce;
        std::string hash;
        std::string powCommitment;
        std::string timestampText;
        std::string nonceText;
    } cases[] = {
        {1789328322, 123456789, std::string(64, 'a'), std::string(64, 'b'), "1789328322", "123456789"},
        {-1, UINT64_MAX, "Not-Hex", "", "-1", "18446744073709551615"},
    };
    for (const auto& c : cases) {
        const std::string expected = expectedCommitment(c.timestampText, c.nonceText, c.hash, c.powCommitment);
        EXPECT_EQ(Block::buildConsensusCommitment(c.timestamp, c.nonce, c.hash, c.powCommitment), expected);

        // Lives until the end of the iteration, so the next row starts ungrouped again.
        const GlobalGroupingLocale grouping;
        // A new stream picks up the global locale. Without this proof the comparison below could
        // pass merely because no grouping was active.
        ASSERT_EQ((std::ostringstream() << 1000000).str(), "1,000,000") << "the grouping locale is in force";
        EXPECT_EQ(Block::buildConsensusCommitment(c.timestamp, c.nonce, c.hash, c.powCommitment), expected);
    }
}

TEST(BlockConsensus, ConsensusHashCoversTheBuiltInIdentity) {
    const std::string commitment =
        expectedCommitment(std::to_string(ChainIdentity::GENESIS_TIMESTAMP), std::to_string(ChainIdentity::GENESIS_NONCE),
                           std::string(ChainIdentity::GENESIS_HASH), std::string(ChainIdentity::GENESIS_POW_COMMITMENT));
    // The hash is taken over the raw bytes of the text, with no length or terminator added.
    const std::string expected =
        PoWOrV::hashToHex(PoWOrV::finalHashSHA3(std::vector<uint8_t>(commitment.begin(), commitment.end())));
    EXPECT_EQ(Block::calculateConsensusHash(), expected);

    // Under this locale 2016 would become 2,016 in a stream that kept the global locale, and the
    // hash would change.
    const GlobalGroupingLocale grouping;
    EXPECT_EQ(Block::calculateConsensusHash(), expected);
}

TEST(BlockConsensus, GenesisCoinbaseMessage) {
    const std::string message = Block::buildAlphaCoinbaseMessage();
    EXPECT_EQ(message, "SINGLE-AUTHENTICATED-INPUT-OWNER-CHANGE-ZERO-CONF-V1|CGAI:1:" +
                           std::string(ChainIdentity::AI_RULES) + ":" + std::string(ChainIdentity::AI_INITIAL_STATE) +
                           ":200:200");
    // The fixed parts take 52 + 8 + 1 + 8 = 69 characters, which leaves 128 for the two AI values
    // together.
    EXPECT_EQ(message.size(), 197u);
}

}  // namespace
