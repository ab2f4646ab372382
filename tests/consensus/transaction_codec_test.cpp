/*
 * Checks the transaction codec against bytes written by hand, then against shortened and patched
 * copies of them, and against transactions with fields at and just past their limits. The field
 * tables are joined to hex, turned into bytes and given to the buffer and stream decoders, and
 * refusals are compared by their exact text, where an empty text stands for success. The tables,
 * the patch offsets and the transactions built in code describe the same two records, so a change
 * to one has to be made in the others. Standard error is captured throughout, because decoding a
 * non-canonical address writes a warning there.
 */
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transaction_fixtures.h"

#include "common/ByteIO.h"
#include "consensus/Transaction.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"

namespace {

using orvane::ByteReader;
using orvane::ByteWriter;
using orvane::test::unhex;

// The decoder and the encoder tables both expect this text, so the two sides have to word the rule
// alike.
constexpr const char* kCoinbaseRule = "coinbase must have no witnesses and regular transactions must have witnesses";

// One field of a hand-written encoding and the refusal expected when the
// input ends inside it.
struct WireField {
    // Two digits for each byte, with numbers stored lowest byte first: 0600 is the length 6.
    std::string hex;
    // Applies from the point where the field's first byte is missing to the point where only its
    // last one is.
    std::string shortReadError;
};

std::string joinHex(const std::vector<WireField>& fields) {
    std::string hex;
    for (const WireField& field : fields) hex += field.hex;
    return hex;
}

// A coinbase: no inputs, no witnesses.
const std::vector<WireField> kCoinbaseWire = {
    {"0600", "Failed to deserialize string length"},
    {"633066666565", "Failed to read string data of length 6"},  // "c0ffee"
    {"c2fba66a00000000", "Failed to deserialize transaction timestamp"},  // 1789328322
    {"0000", "Failed to deserialize transaction input count"},
    {"0100", "Failed to deserialize transaction output count"},
    {"00e40b5402000000", "Failed to deserialize transaction amount"},  // 10000000000
    {"2800", "Failed to deserialize string length"},
    {"30303131323233333434353536363737383839396161626263636464656566663030313132323333",
     "Failed to read string data of length 40"},
    {"0700", "Failed to deserialize string length"},
    {"67656e65736973", "Failed to read string data of length 7"},  // "genesis"
    {"0000", "Failed to deserialize transaction witness count"},
};

// The same record as kCoinbaseWire, field by field. Its address has 40 lower-case hex digits, so
// decoding it gives no warning.
Transaction coinbase() {
    Transaction tx;
    tx.id = "c0ffee";
    tx.timestamp = 1789328322;
    // The amount is 0x2540be400, which the wire table holds lowest byte first as 00e40b5402000000.
    tx.outputs.emplace_back("00112233445566778899aabbccddeeff00112233", 10000000000);
    tx.message = "genesis";
    return tx;
}

// Two inputs authorised by one grouped witness, written once, key first.
const std::vector<WireField> kGroupedWire = {
    {"0000", "Failed to deserialize string length"},  // empty id
    {"0200000000000000", "Failed to deserialize transaction timestamp"},
    {"0200", "Failed to deserialize transaction input count"},
    {"0200", "Failed to deserialize string length"},
    {"6161", "Failed to read string data of length 2"},
    {"00000000", "Failed to deserialize transaction output index"},
    {"0000", "Failed to deserialize transaction witness index"},
    {"0200", "Failed to deserialize string length"},
    {"6262", "Failed to read string data of length 2"},
    {"03000000", "Failed to deserialize transaction output index"},
    {"0000", "Failed to deserialize transaction witness index"},
    {"0100", "Failed to deserialize transaction output count"},
    {"0700000000000000", "Failed to deserialize transaction amount"},
    {"0200", "Failed to deserialize string length"},
    {"6364", "Failed to read string data of length 2"},
    {"0200", "Failed to deserialize string length"},
    {"6869", "Failed to read string data of length 2"},
    {"0100", "Failed to deserialize transaction witness count"},
    {"0400", "Failed to deserialize string length"},
    {"30326162", "Failed to read string data of length 4"},  // key "02ab"
    {"0400", "Failed to deserialize string length"},
    {"33303435", "Failed to read string data of length 4"},  // ECDSA "3045"
    {"03000000", "Failed to deserialize PQ witness signature length"},
    {"010203", "Truncated grouped PQ witness signature"},
};

using orvane::test::groupedWitness;

std::vector<uint8_t> encode(const Transaction& tx) {
    ByteWriter writer;
    tx.serialize(writer);
    return writer.take();
}

Transaction decodeWhole(const std::vector<uint8_t>& bytes) {
    ByteReader reader(bytes);
    Transaction tx = Transaction::deserialize(reader);
    // The decoder stops after one transaction, so a tail has to be detected here. The text differs
    // from the codec's own refusals, which makes a leftover easy to tell apart in a failed
    // comparison.
    if (!reader.atEnd()) throw std::runtime_error("bytes left over");
    return tx;
}

using orvane::test::errorOf;

TEST(TransactionCodec, HandWrittenEncodingsRoundTrip) {
    const orvane::test::StderrCapture quiet;  // the short test addresses are not canonical
    const struct {
        const char* name;
        Transaction tx;
        std::string hex;
    } cases[] = {
        {"coinbase", coinbase(), joinHex(kCoinbaseWire)},
        {"grouped witness", groupedWitness(), joinHex(kGroupedWire)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fixed bytes catch a change of format made in the encoder and the decoder together, which
        // a plain round trip would not notice.
        const std::vector<uint8_t> golden = unhex(c.hex);
        EXPECT_EQ(encode(c.tx), golden);
        EXPECT_EQ(c.tx.encodedSize(), golden.size());
        EXPECT_EQ(decodeWhole(golden), c.tx);

        // The stream overload has to produce the same bytes as the ByteWriter one.
        std::ostringstream out;
        c.tx.serialize(out);
        EXPECT_EQ(out.str(), std::string(golden.begin(), golden.end()));
    }
}

TEST(TransactionCodec, TruncationAtEveryOffsetNamesTheMissingField) {
    const orvane::test::StderrCapture quiet;
    for (const auto* wire : {&kCoinbaseWire, &kGroupedWire}) {
        const std::vector<uint8_t> full = unhex(joinHex(*wire));
        std::vector<std::string> expectedAt;  // the refusal for each length of input
        // Adds one entry for each byte of the field, so that entry n belongs to the field whose
        // byte comes first after an input of n bytes. In the coinbase entries 0 and 1 are the id's
        // length and 2 to 7 its six characters, so an input of 7 bytes fails in the id's data.
        for (const WireField& field : *wire) expectedAt.insert(expectedAt.end(), field.hex.size() / 2, field.shortReadError);
        // Guards the indexing below and shows that the tables cover the encoding without gaps.
        ASSERT_EQ(expectedAt.size(), full.size());

        // The full length is left out because it decodes without an error.
        for (size_t length = 0; length < full.size(); ++length) {
            SCOPED_TRACE(length);
            const std::vector<uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_EQ(errorOf([&] { (void)decodeWhole(prefix); }), expectedAt[length]);

            // The stream decoder must give the same refusal as the buffer decoder at the same
            // offset.
            std::istringstream in(std::string(prefix.begin(), prefix.end()));
            EXPECT_EQ(errorOf([&] { (void)Transaction::deserialize(in); }), expectedAt[length]);
        }
    }
}

TEST(TransactionCodec, DecoderRefusesPatchedEncodings) {
    // Offsets into the grouped-witness encoding: id length 0, timestamp 2,
    // input count 10, inputs at 12 and 22, output count 32, amount 34,
    // address length 42, message length 46, witness count 50, key length 52,
    // ECDSA length 58, SPHINCS+ length 64.
    const struct {
        // Chooses the record to patch. The coinbase is needed for a witness count without inputs;
        // its count stands at offset 79, after 2+6+8+2+2+8+2+40+2+7 bytes.
        bool onCoinbase;
        size_t offset;
        // Overwrites as many bytes as it holds and leaves the length of the input alone. Numbers
        // are lowest byte first: e903 is 0x03e9, or 1001, and c0c20000 is 0xc2c0, or 49856.
        std::string patch;
        // Empty when the patched bytes still decode. For a count such as 1001 inputs the limit has
        // to be named and not a short read, so the count must be checked before the entries, which
        // the 71 bytes could not hold.
        std::string expected;
    } cases[] = {
        {false, 0, "4100", "ATTACK_DETECTED: string len=65 exceeds maxLen=64"},
        {false, 2, "0000000000000080", "Transaction timestamp is out of range"},
        {false, 2, "0000000000000000", "Transaction timestamp is out of range"},  // the encoder refuses 0 too
        {false, 2, "0100000000000000", ""},  // the smallest timestamp decodes
        {false, 10, "e903", "ATTACK_DETECTED: numInputs=1001 exceeds HARDCORE_MAX_TX_INPUTS=1000"},
        {false, 10, "ffff", "ATTACK_DETECTED: numInputs=65535 exceeds HARDCORE_MAX_TX_INPUTS=1000"},
        {false, 12, "4100", "ATTACK_DETECTED: string len=65 exceeds maxLen=64"},
        {false, 16, "ffffffff", "Transaction output index is out of range"},
        {false, 30, "0100", "transaction input references a missing grouped witness"},
        {false, 32, "e903", "ATTACK_DETECTED: numOutputs=1001 exceeds HARDCORE_MAX_TX_OUTPUTS=1000"},
        {false, 34, "ffffffffffffffff", "Transaction amount is out of range"},
        {false, 42, "2900", "ATTACK_DETECTED: string len=41 exceeds maxLen=40"},
        {false, 46, "0101", "ATTACK_DETECTED: string len=257 exceeds maxLen=256"},
        {false, 50, "0300", "ATTACK_DETECTED: invalid grouped transaction witness count"},
        {false, 50, "0000", kCoinbaseRule},
        {false, 52, "c300", "ATTACK_DETECTED: string len=195 exceeds maxLen=194"},
        {false, 58, "9100", "ATTACK_DETECTED: string len=145 exceeds maxLen=144"},
        {false, 64, "c0c20000", "Truncated grouped PQ witness signature"},  // 49856 passes the limit
        {false, 64, "c1c20000", "ATTACK_DETECTED: grouped PQ witness exceeds consensus limit"},
        {false, 64, "ffffffff", "ATTACK_DETECTED: grouped PQ witness exceeds consensus limit"},
        {true, 79, "0100", "ATTACK_DETECTED: invalid grouped transaction witness count"},
    };
    const orvane::test::StderrCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch + " at " + std::to_string(c.offset));
        std::vector<uint8_t> bytes = unhex(joinHex(c.onCoinbase ? kCoinbaseWire : kGroupedWire));
        const std::vector<uint8_t> patch = unhex(c.patch);
        // Keeps the copy below from writing past the end if an offset or a patch is mistyped.
        ASSERT_LE(c.offset + patch.size(), bytes.size());
        std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
        EXPECT_EQ(errorOf([&] { (void)decodeWhole(bytes); }), c.expected);
    }
}

TEST(TransactionCodec, EncoderChecksEveryLimitAtItsBoundary) {
    // The inner lambda takes the count by value because it runs after this call has returned. All
    // the inputs name witness 0, so 1000 of them stay valid with the single witness of the
    // fixture.
    const auto withInputs = [](size_t count) {
        return [count](Transaction& tx) { tx.inputs.assign(count, TransactionInput{"aa", 0, 0}); };
    };
    const struct {
        const char* name;
        // Changes one aspect of a valid grouped transaction, so that the refusal can be traced to
        // that change. With 1001 witnesses for two inputs two rules are broken, and the expected
        // text shows that the count limit is checked first.
        std::function<void(Transaction&)> mutate;
        std::string expected;  // empty: encodes and decodes back unchanged
    } cases[] = {
        {"id of 64", [](Transaction& tx) { tx.id.assign(64, 'a'); }, ""},
        {"id of 65", [](Transaction& tx) { tx.id.assign(65, 'a'); }, "transaction id exceeds consensus limit (65 > 64)"},
        {"timestamp 0", [](Transaction& tx) { tx.timestamp = 0; }, "transaction timestamp is out of range"},
        {"1000 inputs", withInputs(1000), ""},
        {"1001 inputs", withInputs(1001), "transaction input count exceeds consensus limit (1001 > 1000)"},
        {"1000 outputs", [](Transaction& tx) { tx.outputs.resize(1000); }, ""},
        {"1001 outputs", [](Transaction& tx) { tx.outputs.resize(1001); },
         "transaction output count exceeds consensus limit (1001 > 1000)"},
        {"1001 witnesses", [](Transaction& tx) { tx.witnesses.resize(1001); },
         "transaction witness count exceeds consensus limit (1001 > 1000)"},
        {"message of 256", [](Transaction& tx) { tx.message.assign(256, 'm'); }, ""},
        {"message of 257", [](Transaction& tx) { tx.message.assign(257, 'm'); },
         "transaction message exceeds consensus limit (257 > 256)"},
        {"inputs without witnesses", [](Transaction& tx) { tx.witnesses.clear(); }, kCoinbaseRule},
        {"witnesses without inputs", [](Transaction& tx) { tx.inputs.clear(); }, kCoinbaseRule},
        {"as many witnesses as inputs",
         [](Transaction& tx) {
             // Two inputs allow two witnesses, and input 1 is moved to the new one so that both
             // are used. The next case asks for a third and is refused.
             tx.witnesses.resize(2);
             tx.inputs[1].witnessIndex = 1;
         },
         ""},
        {"more witnesses than inputs", [](Transaction& tx) { tx.witnesses.resize(3); },
         "ATTACK_DETECTED: invalid grouped transaction witness count"},
        {"previous id of 65", [](Transaction& tx) { tx.inputs[1].previousTxId.assign(65, 'b'); },
         "previous transaction id exceeds consensus limit (65 > 64)"},
        {"negative output index", [](Transaction& tx) { tx.inputs[0].outputIndex = -1; },
         "negative transaction output index"},
        {"missing witness", [](Transaction& tx) { tx.inputs[1].witnessIndex = 1; },
         "transaction input references missing witness"},
        {"ECDSA signature of 144", [](Transaction& tx) { tx.witnesses[0].ecdsaSignature.assign(144, 'e'); }, ""},
        {"ECDSA signature of 145", [](Transaction& tx) { tx.witnesses[0].ecdsaSignature.assign(145, 'e'); },
         "ECDSA witness signature exceeds consensus limit (145 > 144)"},
        {"public key of 194", [](Transaction& tx) { tx.witnesses[0].hybridPublicKey.assign(194, 'k'); }, ""},
        {"public key of 195", [](Transaction& tx) { tx.witnesses[0].hybridPublicKey.assign(195, 'k'); },
         "hybrid witness public key exceeds consensus limit (195 > 194)"},
        {"SPHINCS+ signature of 49856", [](Transaction& tx) { tx.witnesses[0].pqSignature.assign(49856, 7); }, ""},
        {"SPHINCS+ signature of 49857", [](Transaction& tx) { tx.witnesses[0].pqSignature.assign(49857, 7); },
         "post-quantum witness signature exceeds consensus limit (49857 > 49856)"},
        {"address of 40", [](Transaction& tx) { tx.outputs[0].receiverAddress.assign(40, 'a'); }, ""},
        {"address of 41", [](Transaction& tx) { tx.outputs[0].receiverAddress.assign(41, 'a'); },
         "receiver address exceeds consensus limit (41 > 40)"},
        {"negative amount", [](Transaction& tx) { tx.outputs[0].amount = -1; }, "negative transaction amount"},
        {"limits come before the sign of an amount",
         [](Transaction& tx) {
             tx.outputs[0].amount = -1;
             // The long address is in a later output than the negative amount. Getting the address
             // error means that the lengths of all outputs are checked before the sign of the
             // first amount.
             tx.outputs.emplace_back(1, std::string(41, 'a'));
         },
         "receiver address exceeds consensus limit (41 > 40)"},
    };
    const orvane::test::StderrCapture quiet;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each case, so that no change carries over to the next.
        Transaction tx = groupedWitness();
        c.mutate(tx);
        EXPECT_EQ(errorOf([&] { (void)encode(tx); }), c.expected);
        if (c.expected.empty()) {
            // Being accepted is not enough: the value at the limit must also pass the decoder and
            // come back the same.
            EXPECT_EQ(decodeWhole(encode(tx)), tx);
            EXPECT_EQ(tx.encodedSize(), encode(tx).size());
        } else {
            // Checks the stream overload separately, since a refusal found halfway through writing
            // would leave part of a record behind. The transaction has to be validated before its
            // first byte goes out.
            std::ostringstream out;
            EXPECT_THROW(tx.serialize(out), std::runtime_error);
            EXPECT_TRUE(out.str().empty()) << "a refused transaction leaves nothing in the stream";
        }
    }
}

// The two records that once crossed in one direction only: each is now
// refused at both ends with the same text family.
TEST(TransactionCodec, NoEncodingIsOneWay) {
    const orvane::test::StderrCapture quiet;
    std::vector<uint8_t> zeroTime = unhex(joinHex(kGroupedWire));
    // The timestamp in this encoding is 2, stored lowest byte first at offsets 2 to 9, so clearing
    // the byte at offset 2 makes the whole value 0.
    zeroTime[2] = 0;
    EXPECT_EQ(errorOf([&] { (void)decodeWhole(zeroTime); }), "Transaction timestamp is out of range");
    Transaction zeroTimeTx = groupedWitness();
    zeroTimeTx.timestamp = 0;
    // The encoder's text starts with a small letter and the decoder's with a capital, and the
    // exact comparison holds them to that.
    EXPECT_EQ(errorOf([&] { (void)encode(zeroTimeTx); }), "transaction timestamp is out of range");

    Transaction extraWitness = groupedWitness();
    // Three witnesses for two inputs: one more than the rule allows.
    extraWitness.witnesses.resize(3);
    EXPECT_EQ(errorOf([&] { (void)encode(extraWitness); }),
              "ATTACK_DETECTED: invalid grouped transaction witness count");
    std::ostringstream out;
    EXPECT_THROW(extraWitness.serialize(out), std::runtime_error);
    EXPECT_TRUE(out.str().empty());
}

TEST(TransactionCodec, StreamDecoderLeavesTheNextTransactionUnread) {
    const orvane::test::StderrCapture quiet;
    std::stringstream stream;
    groupedWitness().serialize(stream);
    coinbase().serialize(stream);
    // A marker behind the two records. If the decoder read even one byte ahead, the second record
    // or this character would be damaged.
    stream << 'x';
    EXPECT_EQ(Transaction::deserialize(stream), groupedWitness());
    EXPECT_EQ(Transaction::deserialize(stream), coinbase());
    EXPECT_EQ(stream.get(), 'x');
}

TEST(TransactionCodec, DiagnosticLinesOnStandardError) {
    const std::string warning = "[WARNING] Transaction output contains a non-canonical address.";
    const struct {
        // A canonical address is 40 lower-case hex digits. The cases break this by length, by an
        // upper-case letter and by a letter outside the hex range.
        std::string address;
        bool warns;
    } cases[] = {
        {std::string(40, 'a'), false},
        {std::string(39, 'a'), true},
        {std::string(39, 'a') + "A", true},
        {std::string(39, 'a') + "g", true},
    };
    for (const auto& c : cases) {
        Transaction tx = coinbase();
        tx.outputs[0].receiverAddress = c.address;
        // Starts after the transaction is built and covers both encoding and decoding, so an
        // encoder that printed anything would fail the comparison too.
        const orvane::test::StderrCapture capture;
        EXPECT_EQ(decodeWhole(encode(tx)), tx) << "a non-canonical address is kept as read";
        EXPECT_EQ(capture.text(), c.warns ? warning + " (1 in this transaction)\n" : "")
            << c.address;

        // An output decoded alone gives the warning without a count, because the count belongs to
        // the decoding of a whole transaction.
        ByteWriter output;
        tx.outputs[0].serialize(output);
        ByteReader reader(output.bytes());
        // Begins while the first capture is still alive and must hold only what is written from
        // here on.
        const orvane::test::StderrCapture capture2;
        EXPECT_EQ(TransactionOutput::deserialize(reader), tx.outputs[0]);
        EXPECT_EQ(capture2.text(), c.warns ? warning + "\n" : "") << c.address;
    }

    // One line for a whole transaction, however many outputs it holds, from
    // both decoders; canonical outputs are not counted.
    Transaction many = coinbase();
    many.outputs.assign(1000, TransactionOutput(1, "x"));
    // One canonical address among 1000 outputs leaves 999 to be counted. It sits in the middle, so
    // the count has to go on after it.
    many.outputs[500].receiverAddress = std::string(40, 'b');
    const std::vector<uint8_t> bytes = encode(many);
    const orvane::test::StderrCapture capture3;
    EXPECT_EQ(decodeWhole(bytes), many);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(Transaction::deserialize(in), many);
    // Two decoders ran under this capture, so the same line is expected twice.
    EXPECT_EQ(capture3.text(),
              warning + " (999 in this transaction)\n" + warning + " (999 in this transaction)\n");

    // The counting decoder adds to the caller's count and writes nothing.
    size_t counted = 5;
    ByteReader reader(bytes);
    const orvane::test::StderrCapture capture4;
    EXPECT_EQ(Transaction::deserialize(reader, counted), many);
    EXPECT_EQ(capture4.text(), "");
    EXPECT_EQ(counted, 5u + 999u);

    // The length 1400 is 0x0014, or 20, lowest byte first. It is below the limit of 64, so the
    // refusal comes from the missing data and not from the length.
    const std::vector<uint8_t> shortId = unhex("1400" "00112233445566778899");  // 20 declared, 10 present
    const orvane::test::StderrCapture capture5;
    EXPECT_EQ(errorOf([&] { (void)decodeWhole(shortId); }), "Failed to read string data of length 20");
    // This refusal is written to standard error as well as thrown, with the same text and a line
    // end.
    EXPECT_EQ(capture5.text(), "Failed to read string data of length 20\n");
}

}  // namespace
