// The transaction and block codecs are one language: every value the encoder
// writes decodes to the same value, and every encoding the decoder accepts
// (a valid one, or one with a few bytes changed) encodes back to the same
// bytes. Random records come from a fixed seed, so a failure repeats.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transaction_fixtures.h"

#include "common/ByteIO.h"
#include "consensus/Block.h"
#include "consensus/Transaction.h"
#include "support/StderrCapture.h"

namespace {

using orvane::ByteReader;
using orvane::ByteWriter;

// One engine feeds all the draws, so a record depends on the seed and on the number of draws
// before it. Adding or removing a draw anywhere changes the records that follow.
class RandomRecords {
public:
    explicit RandomRecords(uint64_t seed) : random_(seed) {}

    // The bound must be at least 1. With 0, bound - 1 wraps to UINT64_MAX and the result could be
    // any 64-bit value.
    uint64_t below(uint64_t bound) { return std::uniform_int_distribution<uint64_t>(0, bound - 1)(random_); }
    bool oneIn(uint64_t n) { return below(n) == 0; }

    // Any bytes, as the string fields carry them.
    std::string text(size_t maxLength) {
        // The + 1 lets the full length occur as well as the empty string: text(64) gives 0 to 64
        // bytes.
        std::string result(below(maxLength + 1), '\0');
        for (char& c : result) c = static_cast<char>(below(256));
        return result;
    }
    std::string lowerHex(size_t length) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string result(length, '0');
        for (char& c : result) c = kDigits[below(16)];
        return result;
    }
    // Mostly canonical addresses, with the odd short or foreign one.
    std::string address() { return oneIn(4) ? text(40) : lowerHex(40); }

    // Small values often, so that a changed byte can reach the edges (0, the sign bit).
    template <typename T>
    T value(T min, T max) {
        // A third of the calls return min and a third of the rest return max, which leaves 4 in 9
        // for the draws below.
        if (oneIn(3)) return min;
        if (oneIn(3)) return max;
        const T small = static_cast<T>(min + static_cast<T>(below(256)));
        // The range check matters when max lies less than 255 above min. A value that fails it
        // falls through to the uniform draw, so the result stays within min and max.
        if (oneIn(2) && small >= min && small <= max) return small;
        return std::uniform_int_distribution<T>(min, max)(random_);
    }

    // Builds only records the encoder accepts: a positive timestamp, witnesses exactly when there
    // are inputs, no more witnesses than inputs, and witness indexes that exist.
    Transaction transaction() {
        Transaction tx;
        tx.id = oneIn(2) ? lowerHex(64) : text(64);
        tx.timestamp = value<int64_t>(1, INT64_MAX);
        const size_t inputCount = oneIn(3) ? 0 : 1 + below(5);
        // For three inputs this gives one to three witnesses. The test for zero inputs must come
        // first, since below(0) has no valid range.
        const size_t witnessCount = inputCount == 0 ? 0 : 1 + below(inputCount);
        for (size_t i = 0; i < inputCount; ++i) {
            // Indexes are drawn independently, so several inputs may share a witness and another
            // witness may have no input. The braces also fix the order of the three draws, left to
            // right.
            tx.inputs.push_back({text(64), value<int32_t>(0, INT32_MAX), static_cast<uint16_t>(below(witnessCount))});
        }
        const size_t outputCount = below(6);
        for (size_t i = 0; i < outputCount; ++i) tx.outputs.emplace_back(value<int64_t>(0, INT64_MAX), address());
        tx.message = text(oneIn(4) ? 256 : 16);
        for (size_t i = 0; i < witnessCount; ++i) {
            TransactionWitness witness;
            witness.ecdsaSignature = text(144);
            witness.hybridPublicKey = text(194);
            // About one witness in fifty may reach the consensus limit. The others stay at 64
            // bytes or less, which keeps thousands of records quick to encode.
            const std::string pq = text(oneIn(50) ? Transaction::HARDCORE_MAX_PQ_SIG_LEN : 64);
            witness.pqSignature.assign(pq.begin(), pq.end());
            tx.witnesses.push_back(std::move(witness));
        }
        return tx;
    }

    Block block() {
        Block block(value<int32_t>(0, INT32_MAX), value<int64_t>(1, INT64_MAX), text(64), lowerHex(64));
        // The digits are drawn, not computed from the contents, so the block codec has to carry
        // them without checking them.
        block.hash = lowerHex(64);
        block.merkleRoot = lowerHex(64);
        block.stateRoot = lowerHex(64);
        block.version = value<int32_t>(INT32_MIN, INT32_MAX);
        block.nonce = value<uint64_t>(0, UINT64_MAX);
        block.bits = value<uint32_t>(0, UINT32_MAX);
        block.vramMB = value<uint32_t>(0, UINT32_MAX);
        block.ramWalkSteps = value<uint32_t>(0, UINT32_MAX);
        for (auto& checkpoint : block.ramCheckpoints) {
            checkpoint = {value<uint64_t>(0, UINT64_MAX), value<uint64_t>(0, UINT64_MAX)};
        }
        // Empty and full-length commitments both have to survive the round trip, hence the even
        // split.
        block.poworvCommitment = oneIn(2) ? lowerHex(64) : "";
        block.prevPoworvCommitment = oneIn(2) ? lowerHex(64) : "";
        const size_t count = below(4);
        for (size_t i = 0; i < count; ++i) block.addTransaction(transaction());
        return block;
    }

    // The bytes with one to four bytes changed, often to 0 or 0xff.
    template <typename Bytes>
    Bytes mutated(Bytes bytes) {
        // The input must not be empty. Positions may repeat and a new byte may equal the old one,
        // so the result can be identical to the input.
        const size_t changes = 1 + below(4);
        for (size_t i = 0; i < changes; ++i) {
            auto& byte = bytes[below(bytes.size())];
            const uint64_t kind = below(4);
            // Indexing yields a reference, so its type is stripped first to get char for a string
            // or uint8_t for a vector. Half of the changes write a random byte, a quarter 0 and a
            // quarter 0xff.
            byte = static_cast<std::remove_reference_t<decltype(byte)>>(kind == 0 ? 0 : kind == 1 ? 0xff : below(256));
        }
        return bytes;
    }

private:
    std::mt19937_64 random_;
};

std::vector<uint8_t> encode(const Transaction& tx) {
    ByteWriter writer;
    tx.serialize(writer);
    return writer.take();
}

// The whole input as one transaction, or an exception.
Transaction decodeWhole(const std::vector<uint8_t>& bytes) {
    ByteReader reader(bytes);
    Transaction tx = Transaction::deserialize(reader);
    // The type matches what the mutation test catches, so leftover bytes count as a refusal.
    // Without this check a record with a tail would be accepted and encode back shorter.
    if (!reader.atEnd()) throw std::runtime_error("bytes left over");
    return tx;
}

// Hand-made records at the edges of each field.
std::vector<Transaction> handMadeTransactions() {
    Transaction coinbase;
    // The timestamp has to be set because the encoder refuses 0. The other fields keep their
    // defaults.
    coinbase.timestamp = 1;
    Transaction largest = orvane::test::groupedWitness();
    largest.id.assign(64, 'f');
    largest.timestamp = INT64_MAX;
    // All 1000 inputs name witness 0, the one witness given below.
    largest.inputs.assign(1000, TransactionInput{std::string(64, 'e'), INT32_MAX, 0});
    largest.outputs.assign(1000, TransactionOutput(INT64_MAX, std::string(40, 'a')));
    largest.message.assign(256, '\xff');
    largest.witnesses = {{std::string(144, 's'), std::string(194, 'k'),
                          std::vector<uint8_t>(Transaction::HARDCORE_MAX_PQ_SIG_LEN, 0xab)}};
    Transaction oneWitnessEach = orvane::test::groupedWitness();
    // The added witness is empty, and input 1 has to be pointed at it for both to be in use.
    oneWitnessEach.witnesses.resize(2);
    oneWitnessEach.inputs[1].witnessIndex = 1;
    Transaction emptyStrings = orvane::test::groupedWitness();
    emptyStrings.inputs[0].previousTxId.clear();
    emptyStrings.outputs[0].receiverAddress.clear();
    emptyStrings.witnesses[0] = TransactionWitness{};
    return {coinbase, largest, oneWitnessEach, emptyStrings, orvane::test::groupedWitness()};
}

class CodecRoundTrip : public testing::Test {
protected:
    // Most random addresses are canonical, some are not: the warnings are not the subject here.
    const orvane::test::StderrCapture quiet;
};

TEST_F(CodecRoundTrip, TransactionsEncodeAndDecodeBackBothWays) {
    RandomRecords random(0x0ec0de);
    std::vector<Transaction> transactions = handMadeTransactions();
    for (int i = 0; i < 2000; ++i) transactions.push_back(random.transaction());
    for (size_t i = 0; i < transactions.size(); ++i) {
        SCOPED_TRACE(i);
        const Transaction& tx = transactions[i];
        const std::vector<uint8_t> bytes = encode(tx);
        // The announced size is checked against the real one before anything is decoded.
        ASSERT_EQ(bytes.size(), tx.encodedSize());
        ASSERT_EQ(decodeWhole(bytes), tx);
        EXPECT_EQ(encode(decodeWhole(bytes)), bytes);
    }
}

// Whatever the decoder accepts, the encoder must write back byte for byte
// (and so the id and signing hash exist for it).
TEST_F(CodecRoundTrip, AcceptedTransactionEncodingsEncodeBackUnchanged) {
    RandomRecords random(0xacce97);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::vector<uint8_t> bytes = random.mutated(encode(random.transaction()));
        // Declared outside the try block so that only decoding may throw. An exception from the
        // encoder further down fails the test instead of counting as a refusal.
        Transaction tx;
        try {
            tx = decodeWhole(bytes);
        } catch (const std::runtime_error&) {
            continue;
        }
        ++accepted;
        ASSERT_EQ(encode(tx), bytes) << "case " << i;
        ASSERT_NO_THROW((void)tx.calculateId()) << "case " << i;
    }
    // Without this a decoder that refused everything would pass, since the loop body would never
    // reach its checks.
    EXPECT_GT(accepted, 0) << "the mutations never produced an accepted encoding";
}

TEST_F(CodecRoundTrip, BlocksEncodeAndDecodeBackBothWays) {
    RandomRecords random(0xb10c);
    Block minimal(0, 1, "", std::string(64, '0'));
    minimal.hash = minimal.merkleRoot = minimal.stateRoot = std::string(64, 'f');
    std::vector<Block> blocks = {minimal};
    // A copy, so that the first block in the list stays without transactions.
    Block withEdges = minimal;
    for (const Transaction& tx : handMadeTransactions()) withEdges.addTransaction(tx);
    blocks.push_back(withEdges);
    for (int i = 0; i < 300; ++i) blocks.push_back(random.block());
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string bytes = blocks[i].toRawData();
        ASSERT_EQ(Block::fromRawData(bytes), blocks[i]);
        EXPECT_EQ(Block::fromRawData(bytes).toRawData(), bytes);
    }

    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        // The changed bytes may fall in the block's own fields or in a transaction inside it, so
        // both codecs have to refuse or reproduce them.
        const std::string bytes = random.mutated(random.block().toRawData());
        Block block;
        try {
            block = Block::fromRawData(bytes);
        } catch (const std::runtime_error&) {
            continue;
        }
        ++accepted;
        ASSERT_EQ(block.toRawData(), bytes) << "case " << i;
    }
    EXPECT_GT(accepted, 0) << "the mutations never produced an accepted encoding";
}

}  // namespace
