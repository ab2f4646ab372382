// The light-client services answering hand-built requests on a loopback
// socket: headers, Merkle proofs, transaction status and the UTXO snapshot.
#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/CryptoUtils.h"
#include "net/wire/ChainDataWire.h"
#include "net/wire/LightClientWire.h"
#include "support/serving_fixture.h"

namespace {

using orvane::test::ServingTest;
using Lines = std::vector<std::string>;
namespace wire = orvane::net;

const std::string& kKey = orvane::test::kServingPeerKey;

// Turns a hex hash into the fixed-size form used on the wire. The text must not decode to more
// bytes than Hash32 holds, since the copy has no bound of its own; a shorter one would leave zeros
// at the end.
wire::Hash32 hashBytes(const std::string& hex) {
    const std::vector<uint8_t> bytes = fromHex(hex);
    wire::Hash32 hash{};
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    return hash;
}

std::string upperCase(std::string text) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// ---- GET_HEADERS ------------------------------------------------------------------------

class HeadersServiceTest : public ServingTest {
protected:
    // The headers answered to a request, or nullopt when nothing was sent.
    std::optional<std::vector<wire::HeaderEntry>> headersFor(int32_t start, uint32_t count, Lines* lines = nullptr) {
        // Two kinds of refusal end in nullopt. A request dropped without a line is checked for
        // silence at once; one that logs its rejection goes on to answer(), which then finds no
        // frame.
        const Lines written =
            linesOf([&] { net->handleGetHeaders(fd(), kKey, wire::encodeHeadersRequest(start, count)); });
        if (lines != nullptr) *lines = written;
        if (written.empty()) {
            EXPECT_TRUE(silent());
            return std::nullopt;
        }
        const auto reply = answer();
        if (!reply) return std::nullopt;
        EXPECT_EQ(reply->type, toByte(MessageType::HEADERS));
        return wire::decodeHeaders(reply->payload);
    }

    [[nodiscard]] wire::HeaderEntry entryOf(int height) const {
        const Block& block = blocks().at(static_cast<size_t>(height));
        // The expected entry is built from the block itself, with the hash as raw bytes instead of
        // hex text.
        return {block.buildPowHeader(), block.nonce, hashBytes(block.hash)};
    }
};

TEST_F(HeadersServiceTest, ServesProofOfWorkHeadersFromTheStartToTheTip) {
    open(4);
    Lines lines;
    const auto headers = headersFor(1, 2, &lines);
    ASSERT_TRUE(headers);
    EXPECT_EQ(*headers, (std::vector<wire::HeaderEntry>{entryOf(1), entryOf(2)}));
    EXPECT_EQ(lines, Lines{"[SPV] Sent 2 block headers to " + kKey});

    // UINT32_MAX read as a signed 32-bit number would be -1. Only the tip limits the answer here,
    // to heights 0 to 4, which makes five headers.
    const auto all = headersFor(0, UINT32_MAX);
    ASSERT_TRUE(all) << "the largest count is served as 2000, not as a negative number";
    ASSERT_EQ(all->size(), 5u);
    EXPECT_EQ(all->front(), entryOf(0));
    EXPECT_EQ(all->back(), entryOf(4));
    EXPECT_EQ(all->back().powHeader.size(), 164u);
}

TEST_F(HeadersServiceTest, RangesOutsideTheChainAndBadRequests) {
    open(2);
    Lines lines;
    // Height 3 is just above the tip. This is a valid question with an empty answer, so a frame is
    // sent, while a count of 0 below is refused.
    EXPECT_EQ(headersFor(3, 5, &lines), std::vector<wire::HeaderEntry>{}) << "OHDR, version 1 and no entries";
    EXPECT_EQ(lines, Lines{"[SPV] Sent 0 block headers to " + kKey});

    EXPECT_FALSE(headersFor(0, 0, &lines));
    EXPECT_EQ(lines, Lines{"[SPV] Rejected invalid header range from " + kKey});

    EXPECT_FALSE(headersFor(-1, 5, &lines));
    EXPECT_EQ(lines, Lines{}) << "a negative start is dropped without a line";
    // Seven bytes are one short of a 4-byte start and a 4-byte count.
    EXPECT_EQ(linesOf([&] { net->handleGetHeaders(fd(), kKey, "1234567"); }), Lines{});
    EXPECT_TRUE(silent());
}

// ---- GET_MERKLE_PROOF --------------------------------------------------------------------

TEST_F(ServingTest, TheGenesisCoinbaseHasAProofWithoutSteps) {
    open(1);
    const Block& genesis = blocks()[0];
    const std::string txid = genesis.transactions.at(0).id;
    const Lines lines = linesOf([&] {
        net->handleGetMerkleProof(fd(), kKey, wire::encodeMerkleProofRequest(txid, genesis.hash));
    });
    EXPECT_EQ(lines, Lines{"[SPV] Sent Merkle proof (0 levels) for TX " + txid.substr(0, 16) + "... to " + kKey});
    const auto reply = answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, toByte(MessageType::MERKLE_PROOF));
    // The coinbase is the only leaf of the tree, so the root follows from it without a sibling and
    // the list of steps is empty.
    EXPECT_EQ(wire::decodeMerkleProof(reply->payload), (wire::MerkleProofAnswer{0, genesis.merkleRoot, {}}));
}

TEST_F(ServingTest, MerkleProofRefusalsAnswerNothing) {
    open(1);
    const Block& genesis = blocks()[0];
    const Block& next = blocks()[1];
    const std::string txid = genesis.transactions.at(0).id;
    struct Case {
        const char* name;
        std::string payload;
        Lines lines;
    };
    // The first case pairs an existing transaction with a block that does not contain it, so
    // finding the id is not enough. The last drops one byte from the 64 + 64 = 128 of a request
    // and is ignored without a line.
    const std::vector<Case> cases = {
        {"another block's hash", wire::encodeMerkleProofRequest(txid, next.hash),
         {"[SPV] Transaction/block mismatch requested by " + kKey}},
        {"unknown id", wire::encodeMerkleProofRequest(std::string(64, 'd'), genesis.hash),
         {"[SPV] Merkle proof error: Transaction not found"}},
        {"127 bytes", wire::encodeMerkleProofRequest(txid, genesis.hash).substr(1), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linesOf([&] { net->handleGetMerkleProof(fd(), kKey, c.payload); }), c.lines);
        EXPECT_TRUE(silent());
    }
}

// ---- GET_TX_STATUS --------------------------------------------------------------------------

TEST_F(ServingTest, TransactionStatusReportsTheBlockOrNotFound) {
    open(3);
    const Block& block = blocks()[2];
    const std::string txid = block.transactions.at(0).id;
    struct Case {
        const char* name;
        std::string payload;
        wire::TxStatusAnswer status;
    };
    // The fields are found, block height, tip height and block hash. An unknown id still reports
    // the tip, 3, with the block fields left at zero. The upper-case id passes the format check
    // but matches nothing, because the lookup compares case.
    const std::vector<Case> cases = {
        {"in block 2", txid, {true, 2, 3, hashBytes(block.hash)}},
        {"unknown", std::string(64, 'd'), {false, 0, 3, {}}},
        {"upper case", upperCase(txid), {false, 0, 3, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(linesOf([&] { net->handleGetTxStatus(fd(), kKey, c.payload); }), Lines{}) << "nothing is logged";
        const auto reply = answer();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, toByte(MessageType::TX_STATUS));
        EXPECT_EQ(wire::decodeTxStatus(reply->payload), c.status);
    }
    // 63 characters, 65 characters, and 64 with one that is not a hex digit. Unlike an unknown id,
    // these get an error reply.
    for (const std::string& bad : {txid.substr(1), txid + "0", txid.substr(1) + "x"}) {
        (void)linesOf([&] { net->handleGetTxStatus(fd(), kKey, bad); });
        const auto reply = answer();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->type, toByte(MessageType::REQUEST_ERROR));
        EXPECT_EQ(reply->payload, "Invalid transaction id");
    }
}

TEST_F(ServingTest, TransactionStatusOnAnEmptyChainHasTipZero) {
    open(-1);
    (void)linesOf([&] { net->handleGetTxStatus(fd(), kKey, std::string(64, 'd')); });
    const auto reply = answer();
    ASSERT_TRUE(reply);
    // The tip is given as 0 and not -1, so this answer is the same as that of a chain holding only
    // genesis.
    EXPECT_EQ(wire::decodeTxStatus(reply->payload), (wire::TxStatusAnswer{false, 0, 0, {}}));
}

// ---- GET_UTXO_SNAPSHOT ---------------------------------------------------------------------------

TEST_F(ServingTest, TheSnapshotIsSentCompressedOnceAtATime) {
    open(3);
    // Taken before the request; the chain does not change in between, so the served bytes must
    // match it.
    const std::string snapshot = node->exportUtxoSnapshot();
    const Lines lines = linesOf([&] { net->handleGetUtxoSnapshot(fd(), kKey); });
    const auto reply = answer();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, toByte(MessageType::UTXO_SNAPSHOT_LZ4));
    // Guards the reads below: substr(4) on a shorter payload would throw.
    ASSERT_GE(reply->payload.size(), 4u);
    // With empty data, prefixRawSize returns just the four size bytes that stand before the
    // compressed part.
    EXPECT_EQ(reply->payload.substr(0, 4), wire::prefixRawSize(static_cast<uint32_t>(snapshot.size()), ""));
    EXPECT_EQ(wire::decompressLz4Exact(std::string_view(reply->payload).substr(4),
                                       static_cast<uint32_t>(snapshot.size())),
              snapshot);
    // The second number is the whole payload including the 4-byte prefix, whereas the GET_DATA
    // line counts without it.
    EXPECT_EQ(lines, Lines{"[LIGHT WALLET] Sent authenticated UTXO snapshot (" + std::to_string(snapshot.size()) +
                           " -> " + std::to_string(reply->payload.size()) + " bytes) to " + kKey + "."});
    EXPECT_EQ(net->inFlightSnapshotExports.load(), 0u);

    // One export at a time is the limit, so a count of 1 already means busy. The refusal must
    // leave that count alone, as the slot belongs to the export in progress.
    net->inFlightSnapshotExports = 1;
    EXPECT_EQ(linesOf([&] { net->handleGetUtxoSnapshot(fd(), kKey); }),
              Lines{"[LIGHT WALLET] Snapshot service busy for " + kKey + "."});
    EXPECT_TRUE(silent());
    EXPECT_EQ(net->inFlightSnapshotExports.load(), 1u);
}

TEST_F(ServingTest, AnExportFailureIsLoggedAndGivesTheSlotBack) {
    // An empty chain has no snapshot to export, which makes the handler fail after it has taken
    // its slot.
    open(-1);
    const Lines lines = linesOf([&] { net->handleGetUtxoSnapshot(fd(), kKey); });
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix, so the reason that follows is left open.
    EXPECT_EQ(lines[0].rfind("[LIGHT WALLET] Cannot export snapshot: ", 0), 0u) << lines[0];
    EXPECT_TRUE(silent());
    // With a single slot, one failed export that kept it would leave the service busy for every
    // later request.
    EXPECT_EQ(net->inFlightSnapshotExports.load(), 0u);
    EXPECT_EQ(linesOf([&] { net->handleUnsolicitedSnapshot(kKey); }),
              Lines{"[LIGHT WALLET] Ignored unsolicited snapshot from " + kKey + "."});
}

}  // namespace
