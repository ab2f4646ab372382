/*
 * Pins the exact bytes of the light client messages: headers, Merkle proofs, mempool state of an
 * address and transaction status. Expected payloads are written out by hand in hex and compared
 * with what the encoders give, so an encoder and decoder that drift together still fail. Answers
 * are then decoded back to the same structure, and prefixes, extra bytes and bad counts or flags
 * must be refused. Malformed requests come back as an empty optional, while malformed answers
 * raise an error whose text is usually compared too. Merkle proofs are little-endian; the other
 * binary numbers are big-endian.
 */
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/wire/LightClientWire.h"
#include "support/test_data.h"

namespace {

using namespace orvane::net;
using orvane::test::errorOf;
using orvane::test::unhex;

// Payloads travel as std::string, so the bytes are copied by iterator range; zero bytes inside
// survive, which a C string would cut off.
std::string bytesOf(const std::string& hex) {
    const std::vector<uint8_t> raw = unhex(hex);
    return {raw.begin(), raw.end()};
}

Hash32 filledHash(uint8_t value) {
    Hash32 hash;
    hash.fill(value);
    return hash;
}

std::string hex32(uint8_t value) {
    // The high digit comes first: 0xab gives "ab" repeated 32 times, 64 digits for one 32-byte
    // hash.
    static const char* digits = "0123456789abcdef";
    std::string pair{digits[value >> 4], digits[value & 15]};
    std::string out;
    for (int i = 0; i < 32; ++i) out += pair;
    return out;
}

// Each prefix of a valid payload must be refused.
template <typename Decode>
void expectEveryTruncationRefused(const std::string& payload, Decode&& decode) {
    // Starts at the empty payload and stops one byte short of the full one, which is valid. Only
    // the refusal counts here, not its wording, since the error may differ with the cut.
    for (size_t length = 0; length < payload.size(); ++length) {
        EXPECT_FALSE(errorOf([&] { decode(payload.substr(0, length)); }).empty()) << "length " << length;
    }
}

// ---- Headers --------------------------------------------------------------------------

TEST(HeadersWireTest, RequestsAreEightBytesWithANonNegativeStart) {
    // Four bytes of start, then four of count. The parser sets no upper bound on the count: even
    // 0xFFFFFFFF passes.
    EXPECT_EQ(encodeHeadersRequest(2, 0xFFFFFFFF), bytesOf("00000002ffffffff"));
    const auto request = parseHeadersRequest(bytesOf("00000002ffffffff"));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->start, 2);
    EXPECT_EQ(request->count, 0xFFFFFFFFu);
    // ffffffff as a signed 32-bit start is -1. The next two payloads are 7 and 9 bytes long, one
    // off the fixed size on either side.
    EXPECT_FALSE(parseHeadersRequest(bytesOf("ffffffff00000001")));
    EXPECT_FALSE(parseHeadersRequest(bytesOf("00000002000001")));
    EXPECT_FALSE(parseHeadersRequest(bytesOf("0000000200000001ff")));
}

TEST(HeadersWireTest, EncodesTagVersionCountAndEntries) {
    // The header bytes carry a 4-byte length in front, while the 64-bit number and the hash have
    // fixed widths. This answer is 4+2+2+4+3+8+32 = 55 bytes, so 55 shorter prefixes are tried
    // below.
    const std::vector<HeaderEntry> entries = {{{0xAA, 0xBB, 0xCC}, 0x0102030405060708ULL, filledHash(0x11)}};
    const std::string expected =
        bytesOf("4f484452" "0001" "0001" "00000003" "aabbcc" "0102030405060708") + bytesOf(hex32(0x11));
    EXPECT_EQ(encodeHeaders(entries), expected);
    // An empty list is still a valid answer of 8 bytes: tag, version and a count of zero.
    EXPECT_EQ(encodeHeaders({}), bytesOf("4f48445200010000"));
    EXPECT_EQ(decodeHeaders(expected), entries);
    expectEveryTruncationRefused(expected, [](const std::string& p) { (void)decodeHeaders(p); });
}

TEST(HeadersWireTest, RefusesMalformedAnswers) {
    // A complete entry with a one-byte header, so the cases using it have no flaw but the one they
    // name.
    const std::string entry = bytesOf("00000001" "aa" "0000000000000000") + bytesOf(hex32(0));
    struct Case {
        const char* name;
        std::string payload;
        const char* error;
    };
    // 0x07d1 is 2001, and that case holds no entries at all: it must be refused for its count, not
    // as truncated. 0x1001 is 4097, followed by all the 4097 + 40 bytes it calls for, so only the
    // length limit can refuse it.
    const std::vector<Case> cases = {
        {"wrong tag", bytesOf("4f484458" "0001" "0000"), "Invalid headers answer tag or version"},
        {"version 2", bytesOf("4f484452" "0002" "0000"), "Invalid headers answer tag or version"},
        {"count 2001", bytesOf("4f484452" "0001" "07d1"), "Too many headers in answer"},
        {"count beyond the bytes", bytesOf("4f484452" "0001" "0002") + entry, "Truncated headers answer"},
        {"header of 4097 bytes", bytesOf("4f484452" "0001" "0001" "00001001") + std::string(4097 + 40, '\0'),
         "Proof-of-work header too long"},
        {"trailing byte", bytesOf("4f484452" "0001" "0001") + entry + "x", "Trailing bytes after headers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { (void)decodeHeaders(c.payload); }), c.error);
    }
    // The encoder keeps the same two limits as the decoder, so it cannot produce an answer that
    // the other side would refuse for size.
    EXPECT_FALSE(errorOf([] { (void)encodeHeaders(std::vector<HeaderEntry>(2001)); }).empty());
    EXPECT_FALSE(errorOf([] {
        (void)encodeHeaders({HeaderEntry{std::vector<uint8_t>(4097), 0, {}}});
    }).empty());
}

// ---- Merkle proofs ------------------------------------------------------------------------

TEST(MerkleProofWireTest, RequestsAreTwoHalvesOf64Bytes) {
    const std::string txid(64, 'a');
    const std::string block(64, 'b');
    const auto request = parseMerkleProofRequest(encodeMerkleProofRequest(txid, block));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->txid, txid);
    EXPECT_EQ(request->blockHash, block);
    // With no separator or length field, the total of 128 characters is the only guide to where
    // the halves are; 129 and 127 are refused.
    EXPECT_FALSE(parseMerkleProofRequest(txid + block + "c"));
    EXPECT_FALSE(parseMerkleProofRequest(txid + block.substr(1)));
}

TEST(MerkleProofWireTest, EncodesLittleEndianWithASideFlagPerStep) {
    // Texts of different lengths (4, 2 and 3) show that each has its own 2-byte length. The side
    // flag follows its step's text: 01 after "ab", 00 after "cde".
    const MerkleProofAnswer proof{0x01020304, "root", {{"ab", true}, {"cde", false}}};
    const std::string expected = bytesOf("04030201" "0400") + "root" + bytesOf("0200" "0200") + "ab" +
                                 bytesOf("01" "0300") + "cde" + bytesOf("00");
    EXPECT_EQ(encodeMerkleProof(proof), expected);
    EXPECT_EQ(decodeMerkleProof(expected), proof);
    expectEveryTruncationRefused(expected, [](const std::string& p) { (void)decodeMerkleProof(p); });

    // A proof without steps still ends with its 2-byte step count of zero. The length 64 is 0x40,
    // written low byte first as 4000.
    const MerkleProofAnswer single{0, std::string(64, 'f'), {}};
    EXPECT_EQ(encodeMerkleProof(single), bytesOf("00000000" "4000") + std::string(64, 'f') + bytesOf("0000"));
}

TEST(MerkleProofWireTest, RefusesBadFlagsCountsAndTrailingBytes) {
    // One step with an empty text, whose flag is 2; only 0 and 1 stand for a side.
    EXPECT_EQ(errorOf([] { (void)decodeMerkleProof(bytesOf("00000000" "0000" "0100" "0000" "02")); }),
              "Invalid Merkle proof side flag");
    // The count claims 65535 steps, but the three bytes left suffice for just one empty step.
    EXPECT_EQ(errorOf([] { (void)decodeMerkleProof(bytesOf("00000000" "0000" "ffff" "000000")); }),
              "Truncated Merkle proof");
    EXPECT_EQ(errorOf([] { (void)decodeMerkleProof(bytesOf("00000000" "0000" "0000" "00")); }),
              "Trailing bytes after Merkle proof");
}

// ---- Mempool state -------------------------------------------------------------------------

TEST(MempoolStateWireTest, RequestFormsAreFortyLowercaseHexAndAnOptionalOneOrTwo) {
    const std::string address(40, 'a');
    struct Case {
        const char* name;
        std::string payload;
        bool ok;
        MempoolStateForm form;
    };
    // The form is a raw byte, not a digit character. The zero byte needs the counted constructor,
    // because "\0" appended as a C string adds nothing and would turn the case into the plain
    // form. Refused cases leave the form at {}, which is not looked at.
    const std::vector<Case> cases = {
        {"plain", address, true, MempoolStateForm::Plain},
        {"form 1", address + "\x01", true, MempoolStateForm::Outputs},
        {"form 2", address + "\x02", true, MempoolStateForm::Classified},
        {"form byte 3", address + "\x03", false, {}},
        {"form byte 0", address + std::string(1, '\0'), false, {}},
        {"upper-case digit", "A" + address.substr(1), false, {}},
        {"39 characters", address.substr(1), false, {}},
        {"42 bytes", address + "\x01\x01", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = parseMempoolStateRequest(c.payload);
        ASSERT_EQ(request.has_value(), c.ok);
        if (request) {
            EXPECT_EQ(request->address, address);
            EXPECT_EQ(request->form, c.form);
            // Encoding the parsed request must restore the payload, so the plain form goes out
            // without any form byte.
            EXPECT_EQ(encodeMempoolStateRequest(request->address, request->form), c.payload);
        }
    }
}

// Nearly all values differ, so a swapped or misplaced field changes the bytes. The two pending
// outputs carry flags 2 and 0, which shows whether a form keeps or drops them.
MempoolStateAnswer sampleState() {
    MempoolStateAnswer state;
    state.tipHeight = 7;
    state.tipHash = filledHash(0x77);
    state.pendingOutgoing = 0x100;
    state.pendingIncoming = 0x200;
    state.reserved = {{filledHash(0x11), 3}};
    state.pending = {{filledHash(0x22), 1, 0x300, 2}, {filledHash(0x33), 0, 0x400, 0}};
    return state;
}

TEST(MempoolStateWireTest, EachFormWritesItsOwnParts) {
    const std::string head = bytesOf("4f4d41530001");
    const std::string amounts = bytesOf("0000000000000100" "0000000000000200");
    const std::string reserved = bytesOf("00000001") + bytesOf(hex32(0x11)) + bytesOf("00000003");
    // An output is 44 bytes: hash, index and amount. The flag is left out here because only the
    // classified form adds it, as one byte after each output.
    const std::string out1 = bytesOf(hex32(0x22)) + bytesOf("00000001" "0000000000000300");
    const std::string out2 = bytesOf(hex32(0x33)) + bytesOf("00000000" "0000000000000400");
    const std::string tip = bytesOf("00000007") + bytesOf(hex32(0x77));
    struct Case {
        MempoolStateForm form;
        std::string expected;
    };
    // With one reserved input and two outputs the sizes are 62 bytes for Plain, 62 + 4 + 2*44 =
    // 154 for Outputs, and 154 + 36 for the tip + 2 flags = 192 for Classified.
    const std::vector<Case> cases = {
        {MempoolStateForm::Plain, head + amounts + reserved},
        {MempoolStateForm::Outputs, head + amounts + reserved + bytesOf("00000002") + out1 + out2},
        {MempoolStateForm::Classified,
         head + tip + amounts + reserved + bytesOf("00000002") + out1 + bytesOf("02") + out2 + bytesOf("00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.form));
        const MempoolStateAnswer state = sampleState();
        const std::string payload = encodeMempoolState(c.form, state);
        EXPECT_EQ(payload, c.expected);
        // The size computed from the counts alone must match the real payload, or the transport
        // limit would be applied to a wrong number.
        EXPECT_EQ(payload.size(), mempoolStatePayloadBytes(c.form, 1, 2));

        MempoolStateAnswer expected = state;
        // What a form does not carry comes back as zero after decoding, so the expected state is
        // reduced in the same way before comparing.
        if (c.form != MempoolStateForm::Classified) {
            expected.tipHeight = 0;
            expected.tipHash = {};
            for (PendingOutput& output : expected.pending) output.flag = 0;
        }
        if (c.form == MempoolStateForm::Plain) expected.pending.clear();
        EXPECT_EQ(decodeMempoolState(payload, c.form), expected);
        expectEveryTruncationRefused(payload, [&](const std::string& p) { (void)decodeMempoolState(p, c.form); });
        EXPECT_EQ(errorOf([&] { (void)decodeMempoolState(payload + "x", c.form); }),
                  "Trailing bytes after mempool address state");
    }
}

TEST(MempoolStateWireTest, AnswersAbove64KiBAreRefusedFromTheCounts) {
    // Plain form: 26 bytes and 36 per reserved input; 1819 inputs fit, 1820 do not.
    MempoolStateAnswer state;
    state.reserved.resize(1819);
    EXPECT_EQ(encodeMempoolState(MempoolStateForm::Plain, state).size(), 65510u);
    // 26 + 36*1820 = 65546 bytes, ten over the 65536 of 64 KiB.
    state.reserved.resize(1820);
    EXPECT_EQ(errorOf([&] { (void)encodeMempoolState(MempoolStateForm::Plain, state); }),
              "mempool address state exceeds transport limit");
    // The pending outputs count in forms 1 and 2 only.
    MempoolStateAnswer outputs;
    // Plain ignores the 5000 outputs, but Outputs would need 26 + 4 + 44*5000 = 220030 bytes.
    outputs.pending.resize(5000);
    EXPECT_EQ(encodeMempoolState(MempoolStateForm::Plain, outputs).size(), 26u);
    EXPECT_EQ(errorOf([&] { (void)encodeMempoolState(MempoolStateForm::Outputs, outputs); }),
              "mempool address state exceeds transport limit");
    // At these counts the products no longer fit 64 bits; the result must still lie above the
    // limit.
    EXPECT_GT(mempoolStatePayloadBytes(MempoolStateForm::Classified, UINT64_MAX, UINT64_MAX), kMaxMempoolStateBytes);
    EXPECT_GT(mempoolStatePayloadBytes(MempoolStateForm::Plain, 5000000, 0), kMaxMempoolStateBytes);
}

TEST(MempoolStateWireTest, RefusesCountsTheBytesCannotHold) {
    // Tag, version and both amounts, so the next four bytes are the reserved count.
    const std::string head = bytesOf("4f4d41530001" "0000000000000000" "0000000000000000");
    EXPECT_EQ(errorOf([&] { (void)decodeMempoolState(head + bytesOf("ffffffff"), MempoolStateForm::Plain); }),
              "Truncated mempool address state");
    // No reserved inputs, so the oversized count is read as that of the pending outputs.
    EXPECT_EQ(errorOf([&] {
                  (void)decodeMempoolState(head + bytesOf("00000000" "ffffffff"), MempoolStateForm::Outputs);
              }),
              "Truncated mempool address state");
    // Nothing follows the version, yet the error names the version: it is checked before the rest
    // is read.
    EXPECT_EQ(errorOf([] { (void)decodeMempoolState(bytesOf("4f4d41530002"), MempoolStateForm::Plain); }),
              "Invalid mempool address state tag or version");
}

// ---- Transaction status ----------------------------------------------------------------------

TEST(TxStatusWireTest, RequestsAreSixtyFourHexDigitsOfEitherCase) {
    // The value ab consists of letters only, so upper-casing changes every digit.
    const std::string lower = hex32(0xab);
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(parseTxStatusRequest(encodeTxStatusRequest(lower)), lower);
    EXPECT_EQ(parseTxStatusRequest(upper), upper) << "passed on unchanged";
    // 63 digits, 65 digits, and 64 characters ending in one that is not hex.
    EXPECT_FALSE(parseTxStatusRequest(lower.substr(1)));
    EXPECT_FALSE(parseTxStatusRequest(lower + "a"));
    EXPECT_FALSE(parseTxStatusRequest(lower.substr(1) + "g"));
}

TEST(TxStatusWireTest, AnswersAre47BytesInFieldOrder) {
    const TxStatusAnswer found{true, 5, 9, filledHash(0x5a)};
    const std::string expected = bytesOf("4f5254530001" "01" "00000005" "00000009") + bytesOf(hex32(0x5a));
    EXPECT_EQ(encodeTxStatus(found), expected);
    EXPECT_EQ(decodeTxStatus(expected), found);
    // A transaction that was not found still gets the full 47 bytes, with zeros after the flag.
    EXPECT_EQ(encodeTxStatus({false, 0, 0, {}}), bytesOf("4f5254530001" "00" "00000000" "00000000") +
                                                     std::string(32, '\0'));
    std::string badFlag = expected;
    // Offset 6 is the found flag, right after four bytes of tag and two of version. It shares one
    // error text with the payloads of 46 and 48 bytes.
    badFlag[6] = 2;
    for (const std::string& bad : {expected.substr(1), expected + "x", badFlag}) {
        EXPECT_EQ(errorOf([&] { (void)decodeTxStatus(bad); }), "Invalid transaction status answer");
    }
}

}  // namespace
