/*
 * Pins the block wire format against bytes written by hand, for encoding, decoding and refusals.
 * kFullWire describes one encoding field by field, and fullBlock() builds the Block that belongs
 * to it; the two have to change together. From that list the tests derive the whole byte string,
 * the offset at which to patch a field and the refusal due at each cut. minimalBlock() serves the
 * size limit, since its 636 bytes leave the rest to the data field. Refusals are compared as exact
 * message texts, taken by errorOf.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"

namespace {

using orvane::test::unhex;

constexpr const char* kSizeLimit = "MALFORMED_BLOCK: serialized block exceeds consensus limit";
constexpr const char* kIncompatible = "INCOMPATIBLE_BLOCK: expected Orvane block wire format v1";

std::string repeat(const std::string& text, size_t times) {
    std::string result;
    for (size_t i = 0; i < times; ++i) result += text;
    return result;
}

std::string asString(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// One field of a hand-written encoding: a label to patch it by, its hex, and
// the refusal expected when the input ends inside it.
struct WireField {
    std::string label;
    std::string hex;
    std::string shortReadError;
};

// Numbers of the block part are big-endian: 6aa6fbc2 is 1789328322 and 0040 is a length of 64.
// Hashes travel as text, one byte per hex character, so 64 times 31 is a string of ones. The
// checkpoints are 20 pairs of 8-byte numbers, 320 bytes without a length in front, and here the 18
// pairs in the middle are zero. An empty commitment is just its zero length, with no field after
// it.
const std::vector<WireField> kFullWire = {
    {"magic", "4f525642", kIncompatible},
    {"format", "0001", kIncompatible},
    {"index", "00000007", "MALFORMED_BLOCK: Failed to read index"},
    {"timestamp", "000000006aa6fbc2", "MALFORMED_BLOCK: Failed to read timestamp"},
    {"version", "00000001", "MALFORMED_BLOCK: Failed to read version"},
    {"nonce", "0102030405060708", "MALFORMED_BLOCK: Failed to read nonce"},
    {"bits", "1e00ffff", "MALFORMED_BLOCK: Failed to read bits"},
    {"vramMB", "00000800", "MALFORMED_BLOCK: Failed to read vramMB"},
    {"ramWalkSteps", "00000400", "MALFORMED_BLOCK: Failed to read ramWalkSteps"},
    {"prevHashLen", "0040", "MALFORMED_BLOCK: Failed to read prevHashLen"},
    {"previousHash", repeat("31", 64), "MALFORMED_BLOCK: Failed to read previousHash data"},
    {"hashLen", "0040", "MALFORMED_BLOCK: Failed to read hashLen"},
    {"hash", repeat("32", 64), "MALFORMED_BLOCK: Failed to read hash data"},
    {"dataLen", "00000003", "MALFORMED_BLOCK: Failed to read dataLen"},
    {"data", "616263", "MALFORMED_BLOCK: Failed to read data"},
    {"merkleLen", "0040", "MALFORMED_BLOCK: Failed to read merkleLen"},
    {"merkleRoot", repeat("61", 64), "MALFORMED_BLOCK: Failed to read merkleRoot data"},
    {"stateRootLen", "0040", "MALFORMED_BLOCK: Failed to read stateRootLen"},
    {"stateRoot", repeat("62", 64), "MALFORMED_BLOCK: Failed to read state root"},
    {"checkpoints", "0000000000000001" "0000000000000002" + repeat("00", 16 * 18) + "ffffffffffffffff" "0000000000000003",
     "MALFORMED_BLOCK: Failed to read checkpoint"},
    {"commitLen", "0040", "MALFORMED_BLOCK: Failed to read poworvCommitment length"},
    {"commitment", repeat("63", 64), "MALFORMED_BLOCK: Failed to read poworvCommitment"},
    {"prevCommitLen", "0000", "MALFORMED_BLOCK: Failed to read prevPoworvCommitment length"},
    {"txCount", "0001", "MALFORMED_BLOCK: Failed to read txCount"},
    // The transaction: little-endian, its own refusals.
    {"txIdLen", "0200", "Failed to deserialize string length"},
    {"txId", "6162", "Failed to read string data of length 2"},
    {"txTimestamp", "0100000000000000", "Failed to deserialize transaction timestamp"},
    {"txInputs", "0000", "Failed to deserialize transaction input count"},
    {"txOutputs", "0100", "Failed to deserialize transaction output count"},
    {"txAmount", "0500000000000000", "Failed to deserialize transaction amount"},
    {"txAddressLen", "0200", "Failed to deserialize string length"},
    {"txAddress", "6364", "Failed to read string data of length 2"},
    {"txMessageLen", "0000", "Failed to deserialize string length"},
    {"txWitnesses", "0000", "Failed to deserialize transaction witness count"},
};

std::string wireHex(const std::vector<WireField>& fields) {
    std::string hex;
    for (const WireField& field : fields) hex += field.hex;
    return hex;
}

// Sums the bytes before the field, two hex digits to a byte: index starts at 4 + 2 = 6 and
// timestamp at 10. An unknown label throws, so a misspelt row cannot patch some other place.
size_t offsetOf(const std::string& label) {
    size_t offset = 0;
    for (const WireField& field : kFullWire) {
        if (field.label == label) return offset;
        offset += field.hex.size() / 2;
    }
    throw std::logic_error("no field " + label);
}

// Version, bits, vramMB and ramWalkSteps are left to the constructor, so comparing with kFullWire
// also pins their defaults: 1, 1e00ffff, 2048 and 1024. The previous commitment stays empty, and
// the first and last checkpoint slots differ from zero to show where the run of pairs begins and
// ends.
Block fullBlock() {
    Block block(7, 1789328322, "abc", std::string(64, '1'));
    block.hash = std::string(64, '2');
    block.nonce = 0x0102030405060708;
    block.merkleRoot = std::string(64, 'a');
    block.stateRoot = std::string(64, 'b');
    block.ramCheckpoints[0] = {1, 2};
    block.ramCheckpoints[19] = {UINT64_MAX, 3};
    block.poworvCommitment = std::string(64, 'c');
    Transaction coinbase;
    coinbase.id = "ab";
    coinbase.timestamp = 1;
    coinbase.outputs.emplace_back(5, "cd");
    block.addTransaction(coinbase);
    return block;
}

// Index 0 and time 1 are the lowest values the encoder takes. With no data, commitments or
// transactions, only the fixed fields, the four 64-character hashes and the checkpoints add to its
// size.
Block minimalBlock() {
    Block block(0, 1, "", std::string(64, '0'));
    block.hash = std::string(64, 'f');
    block.merkleRoot = std::string(64, 'e');
    block.stateRoot = std::string(64, 'd');
    return block;
}

using orvane::test::errorOf;

class BlockEncoding : public testing::Test {
protected:
    // The test transactions pay to short, non-canonical addresses.
    const orvane::test::StderrCapture quiet;
};

// Both directions are held against the same hand-written bytes, so a mistake shared by encoder and
// decoder cannot cancel out.
TEST_F(BlockEncoding, HandWrittenEncodingsRoundTrip) {
    const std::string minimalHex = "4f525642" "0001" "00000000" "0000000000000001" "00000001" "0000000000000000"
                                   "1e00ffff" "00000800" "00000400" "0040" + repeat("30", 64) + "0040" +
                                   repeat("66", 64) + "00000000" "0040" + repeat("65", 64) + "0040" +
                                   repeat("64", 64) + repeat("00", 320) + "0000" "0000" "0000";
    const struct {
        const char* name;
        Block block;
        std::string hex;
    } cases[] = {
        {"every field set", fullBlock(), wireHex(kFullWire)},
        {"minimal", minimalBlock(), minimalHex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string golden = asString(unhex(c.hex));
        EXPECT_EQ(c.block.toRawData(), golden);
        EXPECT_EQ(Block::fromRawData(golden), c.block);
    }
    // 42 bytes up to ramWalkSteps, 4 * 66 for the hashes with their lengths, 4 for dataLen, 320
    // for the checkpoints and 6 for three zero counts make 636.
    EXPECT_EQ(minimalBlock().toRawData().size(), 636u);
}

// An input cut to length bytes lacks the byte at offset length, so the refusal is that of the
// field covering this offset. Cut to 6, magic and format are whole and index is the one missing.
TEST_F(BlockEncoding, TruncationAtEveryOffsetNamesTheMissingField) {
    const std::string full = asString(unhex(wireHex(kFullWire)));
    std::vector<std::string> expectedAt;
    // One entry per byte of the field, which lets the table be indexed by the cut length.
    for (const WireField& field : kFullWire) expectedAt.insert(expectedAt.end(), field.hex.size() / 2, field.shortReadError);
    ASSERT_EQ(expectedAt.size(), full.size());
    // At length 0 the size check answers before the magic is read.
    expectedAt[0] = kSizeLimit;

    for (size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(errorOf([&] { (void)Block::fromRawData(full.substr(0, length)); }), expectedAt[length]);
    }
}

TEST_F(BlockEncoding, DecoderRefusesPatchedEncodings) {
    // Some patches shift what later bytes mean. With commitLen 0 the first two letters c, 6363,
    // are read as prevCommitLen 25443; with prevCommitLen 1 the high byte of txCount is taken for
    // a commitment. A dataLen of 01000000 is within its limit and fails for lack of bytes, while
    // 01000001 is refused by the limit itself. With txCount 0 the transaction is left over as
    // trailing data. The 80 at byte 7 of txAmount sets the top bit, as that number is
    // little-endian.
    const struct {
        std::string label;
        size_t offsetInField;
        std::string patch;
        std::string expected;
    } cases[] = {
        {"magic", 3, "43", kIncompatible},
        {"format", 0, "0002", kIncompatible},
        {"index", 0, "80000000", "MALFORMED_BLOCK: Block index is out of range"},
        {"timestamp", 0, "0000000000000000", "MALFORMED_BLOCK: Timestamp is out of range"},
        {"timestamp", 0, "ffffffffffffffff", "MALFORMED_BLOCK: Timestamp is out of range"},
        {"prevHashLen", 0, "003f", "MALFORMED_BLOCK: previous hash is not canonical lowercase hex"},
        {"prevHashLen", 0, "0041", "ATTACK_DETECTED: prevHashLen=65 exceeds HARDCORE_MAX_HASH_STR_LEN=64"},
        {"previousHash", 5, "41", "MALFORMED_BLOCK: previous hash is not canonical lowercase hex"},
        {"hashLen", 0, "ffff", "ATTACK_DETECTED: hashLen=65535 exceeds HARDCORE_MAX_HASH_STR_LEN=64"},
        {"hash", 63, "67", "MALFORMED_BLOCK: block hash is not canonical lowercase hex"},
        {"dataLen", 0, "01000000", "MALFORMED_BLOCK: Failed to read data"},
        {"dataLen", 0, "01000001", "ATTACK_DETECTED: dataLen=16777217 exceeds HARDCORE_MAX_BLOCK_DATA_LEN=16777216"},
        {"merkleLen", 0, "003f", "MALFORMED_BLOCK: Merkle root is not canonical lowercase hex"},
        {"merkleLen", 0, "0041", "ATTACK_DETECTED: merkleLen=65 exceeds HARDCORE_MAX_MERKLE_STR_LEN=64"},
        {"merkleRoot", 0, "46", "MALFORMED_BLOCK: Merkle root is not canonical lowercase hex"},
        {"stateRootLen", 0, "003f", "MALFORMED_BLOCK: state root must be 64 hex chars"},
        {"stateRootLen", 0, "0041", "MALFORMED_BLOCK: state root must be 64 hex chars"},
        {"stateRoot", 10, "20", "MALFORMED_BLOCK: state root is not canonical lowercase hex"},
        {"commitLen", 0, "0041", "ATTACK_DETECTED: commitLen=65 exceeds HARDCORE_MAX_COMMITMENT_LEN=64"},
        {"commitLen", 0, "0000", "ATTACK_DETECTED: prevCommitLen=25443 exceeds HARDCORE_MAX_COMMITMENT_LEN=64"},
        {"commitment", 1, "43", "MALFORMED_BLOCK: PoWOrV commitment is not canonical lowercase hex"},
        {"prevCommitLen", 0, "0041", "ATTACK_DETECTED: prevCommitLen=65 exceeds HARDCORE_MAX_COMMITMENT_LEN=64"},
        {"prevCommitLen", 0, "0001", "MALFORMED_BLOCK: previous PoWOrV commitment is not canonical lowercase hex"},
        {"txCount", 0, "2710", "Failed to deserialize string length"},  // 10000 passes, the second is missing
        {"txCount", 0, "2711", "ATTACK_DETECTED: txCount=10001 exceeds HARDCORE_MAX_TX_COUNT=10000"},
        {"txCount", 0, "0000", "MALFORMED_BLOCK: Trailing data after block"},
        {"txAmount", 7, "80", "Transaction amount is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " +" + std::to_string(c.offsetInField) + " = " + c.patch);
        // Rebuilt for each row, so patches do not add up.
        std::string bytes = asString(unhex(wireHex(kFullWire)));
        // Overwrites as many bytes as the patch has, so the total length and the position of the
        // other fields stay the same.
        bytes.replace(offsetOf(c.label) + c.offsetInField, c.patch.size() / 2, asString(unhex(c.patch)));
        EXPECT_EQ(errorOf([&] { (void)Block::fromRawData(bytes); }), c.expected);
    }
}

// The size limit is tested before the content: 16 MiB exactly is parsed and fails on the zeros
// after the block, while one byte more is refused for its size.
TEST_F(BlockEncoding, WholeInputLimits) {
    const std::string golden = fullBlock().toRawData();
    const struct {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"empty", "", kSizeLimit},
        {"five bytes", golden.substr(0, 5), kIncompatible},
        {"one trailing byte", golden + '\0', "MALFORMED_BLOCK: Trailing data after block"},
        {"padded to 16 MiB", golden + std::string(Block::HARDCORE_MAX_BLOCK_SIZE - golden.size(), '\0'),
         "MALFORMED_BLOCK: Trailing data after block"},
        {"padded past 16 MiB", golden + std::string(Block::HARDCORE_MAX_BLOCK_SIZE + 1 - golden.size(), '\0'),
         kSizeLimit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { (void)Block::fromRawData(c.input); }), c.expected);
    }
}

TEST_F(BlockEncoding, SixteenMiBEncodingsAtTheBoundary) {
    Block block = minimalBlock();
    // 636 bytes go to everything but data, so 16777216 - 636 = 16776580 characters fill the block
    // to the last byte allowed. It must pass in both directions.
    block.data.assign(Block::HARDCORE_MAX_BLOCK_SIZE - 636, 'x');
    const std::string encoded = block.toRawData();
    EXPECT_EQ(encoded.size(), Block::HARDCORE_MAX_BLOCK_SIZE);
    EXPECT_EQ(Block::fromRawData(encoded), block);

    block.data.push_back('x');
    EXPECT_EQ(errorOf([&] { (void)block.toRawData(); }), "Cannot serialize block above the 16 MiB consensus limit");
}

TEST_F(BlockEncoding, EncoderPreChecksInTheirOrder) {
    // Row k breaks rule k and every later rule: the refusal names rule k.
    const std::vector<std::pair<std::function<void(Block&)>, std::string>> rules = {
        {[](Block& b) { b.index = -1; }, "Cannot serialize a block with negative index"},
        {[](Block& b) { b.timestamp = 0; }, "Cannot serialize a block with invalid timestamp"},
        {[](Block& b) { b.hash.clear(); }, "Cannot serialize non-canonical block hash field"},
        {[](Block& b) { b.stateRoot.clear(); }, "Cannot serialize block without a 32-byte state root"},
        {[](Block& b) { b.data.assign(Block::HARDCORE_MAX_BLOCK_DATA_LEN + 1, 'x'); },
         "Cannot serialize oversized block data"},
        {[](Block& b) { b.poworvCommitment.assign(65, 'a'); }, "Cannot serialize oversized PoWOrV commitment"},
        {[](Block& b) { b.prevPoworvCommitment.assign(64, 'A'); }, "Cannot serialize non-canonical PoWOrV commitment"},
        {[](Block& b) { b.transactions.resize(Block::HARDCORE_MAX_TX_COUNT + 1, b.transactions[0]); },
         "Cannot serialize too many transactions"},
    };
    // Row 0 breaks all eight rules and the last row only its own. Since the message names the
    // first rule broken, a swap of two neighbouring checks in the encoder makes a row fail.
    for (size_t first = 0; first < rules.size(); ++first) {
        SCOPED_TRACE(first);
        Block block = fullBlock();
        for (size_t k = first; k < rules.size(); ++k) rules[k].first(block);
        EXPECT_EQ(errorOf([&] { (void)block.toRawData(); }), rules[first].second);
    }
}

// Each row spoils a fresh block in one place, apart from the last, which sets both commitments
// properly and expects no refusal. Data of 16 MiB meets its own limit, but the other fields push
// the encoded block over the total. The transaction row shows that the transaction's message is
// passed on without a block prefix. For a commitment of 65 characters the size refusal comes
// before the one for form.
TEST_F(BlockEncoding, EncoderRefusesEachNonCanonicalField) {
    const struct {
        const char* name;
        std::function<void(Block&)> mutate;
        std::string expected;
    } cases[] = {
        {"upper-case previous hash", [](Block& b) { b.previousHash[0] = 'A'; },
         "Cannot serialize non-canonical block hash field"},
        {"unmined block", [](Block& b) { b.hash.clear(); }, "Cannot serialize non-canonical block hash field"},
        {"short Merkle root", [](Block& b) { b.merkleRoot.pop_back(); },
         "Cannot serialize non-canonical block hash field"},
        {"upper-case state root", [](Block& b) { b.stateRoot[63] = 'B'; },
         "Cannot serialize block without a 32-byte state root"},
        {"short commitment", [](Block& b) { b.poworvCommitment.pop_back(); },
         "Cannot serialize non-canonical PoWOrV commitment"},
        {"long previous commitment", [](Block& b) { b.prevPoworvCommitment.assign(65, 'a'); },
         "Cannot serialize oversized PoWOrV commitment"},
        {"data of exactly 16 MiB fits the field but not the block",
         [](Block& b) { b.data.assign(Block::HARDCORE_MAX_BLOCK_DATA_LEN, 'x'); },
         "Cannot serialize block above the 16 MiB consensus limit"},
        {"a transaction's own refusal", [](Block& b) { b.transactions[0].timestamp = 0; },
         "transaction timestamp is out of range"},
        {"both commitments set", [](Block& b) { b.prevPoworvCommitment.assign(64, '9'); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Block block = fullBlock();
        c.mutate(block);
        EXPECT_EQ(errorOf([&] { (void)block.toRawData(); }), c.expected);
    }
}

// A block of many outputs to non-canonical addresses writes one warning line
// for the whole block, with the count, not one per output or transaction.
TEST(BlockEncodingLog, OneWarningLinePerBlockForNonCanonicalAddresses) {
    Block block = minimalBlock();
    for (int t = 0; t < 3; ++t) {
        Transaction tx;
        // A timestamp of 0 would be refused by the encoder.
        tx.timestamp = 1;
        // Three transactions of 400 outputs, with one canonical address put in each below, leave 3
        // * 399 = 1197 to be counted.
        tx.outputs.assign(400, TransactionOutput(1, "x"));
        tx.outputs[0].receiverAddress = std::string(40, 'c');  // canonical: not counted
        block.addTransaction(tx);
    }
    const std::string bytes = block.toRawData();
    // Starts after encoding, so the text compared below does not include anything the encoder
    // wrote.
    const orvane::test::StderrCapture capture;
    EXPECT_EQ(Block::fromRawData(bytes), block);
    EXPECT_EQ(capture.text(),
              "[WARNING] Transaction output contains a non-canonical address. (1197 in this block)\n");

    // The canonical addresses are 40 characters of lowercase hex; with nothing to count, no line
    // is written, not even one with 0.
    for (Transaction& tx : block.transactions) tx.outputs.assign(1, TransactionOutput(1, std::string(40, 'd')));
    const orvane::test::StderrCapture capture2;
    EXPECT_EQ(Block::fromRawData(block.toRawData()), block);
    EXPECT_EQ(capture2.text(), "");
}

}  // namespace
