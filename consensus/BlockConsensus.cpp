// The consensus commitment: one line that lists every consensus parameter and
// the chain's identity, and whose SHA3-256 is the consensus hash that peers
// compare at the handshake and the database is bound to. Its text is frozen:
// changing a key, a value, a separator or the case of a hex value forks the
// node off the network.
#include <locale>
#include <sstream>
#include <string_view>

#include "consensus/Block.h"
#include "consensus/BlockHex.h"
#include "pow/sha3_digest.h"

namespace {

// Enters the commitment twice, as CHANGE_POLICY and as the start of the alpha coinbase message, so
// both entries change together.
constexpr std::string_view kChangePolicy = "SINGLE-AUTHENTICATED-INPUT-OWNER-CHANGE-ZERO-CONF-V1";
// This version and the two heights below also appear twice in the hashed text: as entries of their
// own and inside the alpha coinbase message.
constexpr int32_t kAiVersion = 1;
constexpr int32_t kAiActivationHeight = 200;
constexpr int32_t kAiTrainingInterval = 200;

// A text of "KEY=value;" entries, numbers in the classic locale whatever the
// global locale, so that no stream state can leak into the hash.
class CommitmentText {
public:
    // A stream takes the global locale when it is built. One that groups digits would turn 1000
    // into "1,000" and give this node a different hash.
    CommitmentText() { out_.imbue(std::locale::classic()); }

    // The key brings its own '='. Integer must be wider than a char type, because the stream would
    // write an int8_t or uint8_t as a character instead of a number.
    template <typename Integer>
    CommitmentText& number(std::string_view key, Integer value) {
        out_ << key << value << ';';
        return *this;
    }
    // Writes lowercase digits without "0x" or leading zeros, so 0x4f525641 becomes "4f525641". The
    // base sticks to the stream, hence the return to decimal before the next number is written.
    CommitmentText& hex(std::string_view key, uint32_t value) {
        out_ << key << std::hex << value << std::dec << ';';
        return *this;
    }
    // The value goes in unescaped, so a ';' inside it would look like the end of the entry.
    CommitmentText& text(std::string_view key, std::string_view value) {
        out_ << key << value << ';';
        return *this;
    }
    [[nodiscard]] std::string str() const { return out_.str(); }

private:
    std::ostringstream out_;
};

// The order of the chained calls is the order of the entries in the hashed text, here and in the
// writers below. The literals 1 and 0 are stated in this place, so a change to a constant
// elsewhere does not reach them.
void writeMonetaryRules(CommitmentText& c) {
    c.number("ONE_ORV=", Block::ONE_ORV)
        .number("MAX_SUPPLY=", Block::MAX_SUPPLY)
        .number("TARGET_BLOCK_TIME=", Block::TARGET_BLOCK_TIME_SECONDS)
        .number("BLOCKS_PER_YEAR=", Block::BLOCKS_PER_YEAR)
        .number("HALVING_INTERVAL=", Block::HALVING_INTERVAL_BLOCKS)
        .number("INITIAL_REWARD=", Block::INITIAL_BLOCK_REWARD)
        .number("SUBSIDY_FIRST_HEIGHT=", 1)
        .number("DIFFICULTY_INTERVAL=", Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS)
        .number("REQUIRED_CONFIRMATIONS=", Block::REQUIRED_CONFIRMATIONS)
        .text("CHANGE_POLICY=", kChangePolicy)
        .number("COINBASE_MATURITY=", Block::COINBASE_MATURITY)
        .number("PQ_ACTIVATION=", 0);
}

// ALPHA_COINBASE_MESSAGE repeats the change policy and the AI values in one combined text. An edit
// to one of those values therefore changes at least two entries.
void writeChainGuardRules(CommitmentText& c) {
    c.number("AI_ACTIVATION=", kAiActivationHeight)
        .number("AI_VERSION=", kAiVersion)
        .text("AI_RULES=", ChainIdentity::AI_RULES)
        .text("AI_INITIAL_STATE=", ChainIdentity::AI_INITIAL_STATE)
        .number("AI_TRAINING_INTERVAL=", kAiTrainingInterval)
        .text("ALPHA_COINBASE_MESSAGE=", Block::buildAlphaCoinbaseMessage())
        .number("CHECKPOINT_COUNT=", Block::RAM_CHECKPOINT_COUNT);
}

// These values are part of the hash like the rest, so tuning one of them on a single node gives it
// a consensus hash that its peers do not share.
void writeMempoolPolicy(CommitmentText& c) {
    c.number("MIN_OUTPUT_DUST=", Block::MIN_OUTPUT_DUST)
        .number("MIN_TX_FEE_KB=", Block::MIN_TX_FEE_PER_KB)
        .number("MAX_MEMPOOL_TXS=", Block::MAX_MEMPOOL_TXS)
        .number("MEMPOOL_RETENTION=", Block::MEMPOOL_RETENTION_SECONDS)
        .number("MAX_MEMPOOL_AGE=", Block::MAX_MEMPOOL_AGE_SECONDS);
}

// Most values come from the scaling rules that Block holds. The work items, the steps coefficient
// and the memory profile are literals: the numbers spelled inside the profile text do not follow a
// change to the rules and have to be kept in step by hand.
void writeProofOfWorkRules(CommitmentText& c) {
    const OrvanePoWOrV::ScalingRules& rules = Block::HARDCORE_POWORV_SCALING;
    c.number("POWORV_BASE_RAM_MB=", rules.baseRamMB)
        .number("POWORV_BASE_STEPS=", rules.baseSteps)
        .number("POWORV_BASE_WORK_ITEMS=", 64)
        .number("POWORV_RAM_COEFF_MILLI=", rules.ramCoeffMilli)
        .number("POWORV_STEPS_COEFF_MILLI=", 100)
        .text("POWORV_MEMORY_PROFILE=", "BITS-ADAPTIVE-2048MB-1024-STEPS-MAX14746-V1")
        .number("POWORV_MAX_RAM_MB=", rules.maxRamMB)
        .number("POWORV_MAX_STEPS=", rules.maxSteps)
        .number("POWORV_LEVEL_MULTIPLIER=", rules.levelMultiplier)
        .number("POWORV_MANTISSA_SHIFT=", rules.mantissaShift)
        .number("POWORV_SCALING_DIVISOR=", rules.scalingDivisor);
}

// Only these four genesis values arrive as parameters, so a commitment can be built for another
// genesis. The version and the bits are fixed here.
void writeGenesis(CommitmentText& c, int64_t timestamp, uint64_t nonce, const std::string& hash,
                  const std::string& powCommitment) {
    c.number("ALPHA_TIMESTAMP=", timestamp)
        .number("ALPHA_NONCE=", nonce)
        .number("ALPHA_VERSION=", 1)
        .text("ALPHA_HASH=", hash)
        .text("ALPHA_HASH_POWORV=", powCommitment)
        .hex("ALPHA_BITS=", Block::HARDCORE_BITS);
}

// The two entries with a literal 0 still belong to the text. Leaving them out as meaningless would
// change the hash.
void writeChainProtection(CommitmentText& c) {
    c.number("MAX_HEIGHT_DIFF=", Block::HARDCORE_MAX_HEIGHT_DIFFERENCE)
        .number("MAX_REORG_BLOCKS=", Block::HARDCORE_MAX_REORG_BLOCKS)
        .number("IMMUTABLE_DEPTH=", Block::HARDCORE_IMMUTABLE_DEPTH)
        .number("MAX_BLOCK_TIME_GAP=", Block::HARDCORE_MAX_BLOCK_TIME_GAP)
        .number("MAJOR_FORK_MAX_PERCENT=", 0)
        .number("MAJOR_FORK_CONFIRMATIONS=", Block::HARDCORE_MAJOR_FORK_CONFIRMATIONS)
        .number("MIN_PEER_CONSENSUS=", Block::HARDCORE_MIN_PEER_CONSENSUS)
        .number("PEER_AGREEMENT_THRESHOLD=", 0);
}

// Combines the limits of the block and of its transactions, along with both magics in hex. Raising
// a limit is therefore a network-wide change, even if no existing block comes near it.
void writeSizeLimits(CommitmentText& c) {
    c.number("MAX_HASH_LEN=", Block::HARDCORE_MAX_HASH_STR_LEN)
        .number("MAX_MERKLE_LEN=", Block::HARDCORE_MAX_MERKLE_STR_LEN)
        .hex("BLOCK_WIRE_MAGIC=", Block::BLOCK_WIRE_MAGIC)
        .hex("NETWORK_MESSAGE_MAGIC=", 0x4f525641)  // "ORVA"
        .number("BLOCK_WIRE_VERSION=", Block::BLOCK_WIRE_VERSION)
        .number("MAX_UTXO_SNAPSHOT=", Block::MAX_UTXO_SNAPSHOT_BYTES)
        .number("MAX_UTXO_ENTRIES=", Block::MAX_UTXO_SNAPSHOT_ENTRIES)
        .number("MAX_BLOCK_DATA=", Block::HARDCORE_MAX_BLOCK_DATA_LEN)
        .number("MAX_TX_COUNT=", Block::HARDCORE_MAX_TX_COUNT)
        .number("MAX_TX_SIZE=", Block::MAX_TX_SIZE)
        .number("MAX_TX_INPUTS=", Transaction::HARDCORE_MAX_TX_INPUTS)
        .number("MAX_TX_OUTPUTS=", Transaction::HARDCORE_MAX_TX_OUTPUTS)
        .number("MAX_PQ_SIG=", Transaction::HARDCORE_MAX_PQ_SIG_LEN)
        .number("MAX_PQ_KEY=", Transaction::HARDCORE_MAX_PQ_PUBKEY_LEN)
        .number("MAX_COMMITMENT=", Block::HARDCORE_MAX_COMMITMENT_LEN)
        .number("MAX_TXID=", Transaction::HARDCORE_MAX_TXID_LEN)
        .number("MAX_ADDR=", Transaction::HARDCORE_MAX_ADDRESS_LEN)
        .number("MAX_ECDSA_SIG=", Transaction::HARDCORE_MAX_ECDSA_SIG_LEN)
        .number("MAX_ECDSA_KEY=", Transaction::HARDCORE_MAX_HYBRID_KEY_LEN)
        .number("PROTECTION_ACTIVATION=", Block::HARDCORE_PROTECTION_ACTIVATION_HEIGHT)
        .number("MIN_HEIGHT_PERCENT=", 0)
        .number("MAX_TIME_BEHIND=", Block::HARDCORE_MAX_TIME_BEHIND_SECONDS);
}

// These labels are compared only as part of the hash. When a format changes its rules, its label
// must change too, or nodes with different rules would still show the same hash.
void writeFormats(CommitmentText& c) {
    c.text("NETWORK_ID=", "ORVANE-POWORV-V1")
        .text("TX_SIGNING_FORMAT=", Transaction::SIGNING_DOMAIN_TAG)
        .text("TXID_FORMAT=", Transaction::TXID_DOMAIN_TAG)
        .text("HYBRID_KEY_FORMAT=", "ECDSA-SECP256K1-COMPRESSED-33-SPHINCS-SHAKE256F-64")
        .text("UTXO_ROOT_FORMAT=", "ORVANE-UTXO-MERKLE-V1")
        .text("LIGHT_WALLET_SYNC=", "POWORV-HEADERS-UTXO-ROOT-V1")
        .text("RAM_CHECKPOINT_STATUS=", "NONCONSENSUS-CANONICAL-EMPTY")
        .text("FORK_CHOICE=", "POWORV-CUMULATIVE-WORK-V1")
        .text("POW_ALGORITHM=", "POWORV-V1-STATE-BOUND-SHA3-BLAKE3-SEQUENTIAL-RAMWALK");
}

}  // namespace

// Has the form policy|CGAI:1:rules:state:200:200, where the last two numbers are the activation
// height and the training interval. The hash covers this text through writeChainGuardRules, so its
// separators are as frozen as those of the commitment.
std::string Block::buildAlphaCoinbaseMessage() {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << kChangePolicy << '|' << "CGAI:" << kAiVersion << ':' << ChainIdentity::AI_RULES << ':'
        << ChainIdentity::AI_INITIAL_STATE << ':' << kAiActivationHeight << ':' << kAiTrainingInterval;
    return out.str();
}

// The sequence of writers is part of the result: swapping two calls keeps every entry but yields
// another hash. A new group of entries has the same effect wherever it is added.
std::string Block::buildConsensusCommitment(int64_t genesisTimestamp, uint64_t genesisNonce,
                                            const std::string& genesisHash, const std::string& genesisPowCommitment) {
    CommitmentText commitment;
    writeMonetaryRules(commitment);
    writeChainGuardRules(commitment);
    writeMempoolPolicy(commitment);
    writeProofOfWorkRules(commitment);
    writeGenesis(commitment, genesisTimestamp, genesisNonce, genesisHash, genesisPowCommitment);
    writeChainProtection(commitment);
    writeSizeLimits(commitment);
    writeFormats(commitment);
    return commitment.str();
}

// Builds the text and hashes it anew on each call, using the genesis values of ChainIdentity.
// Nothing is cached, so a caller that needs the hash often should keep it.
std::string Block::calculateConsensusHash() {
    const std::string commitment =
        buildConsensusCommitment(ChainIdentity::GENESIS_TIMESTAMP, ChainIdentity::GENESIS_NONCE,
                                 std::string(ChainIdentity::GENESIS_HASH),
                                 std::string(ChainIdentity::GENESIS_POW_COMMITMENT));
    // Covers exactly the characters of the text, without a terminating zero. The span only points
    // into the local string, which lives until the digest has been computed.
    return BlockHex::bytesToHex(
        PoWOrV::finalHashSHA3(std::span(reinterpret_cast<const uint8_t*>(commitment.data()), commitment.size())));
}
