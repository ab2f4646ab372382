// Writes the seed corpus of every fuzz target into <directory>/<target>/:
// valid encodings made by the project's own encoders, from a short chain
// mined under the test kit's proof-of-work seam with one signed spend in it.
// The fuzzer starts from these and mutates them, so that it begins inside
// each format rather than at its first refusal. Test-only: it links the seam.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chain/bans/BanFile.h"
#include "chain/startup/Genesis.h"
#include "chain/mempool/MempoolRecord.h"
#include "chain/utxo/UtxoRoot.h"
#include "chain/utxo/UtxoSnapshot.h"
#include "common/ByteIO.h"
#include "common/CryptoUtils.h"
#include "common/HomePath.h"
#include "consensus/AI_Neural_Link.h"
#include "consensus/ChainGuardState.h"
#include "fuzz/EcdsaFuzzInput.h"
#include "net/wire/ChainDataWire.h"
#include "net/wire/FrameHead.h"
#include "net/wire/HandshakeText.h"
#include "net/wire/LightClientWire.h"
#include "net/peers/PeerStore.h"
#include "testkit/ChainBuilder.h"
#include "testkit/SignedTransactions.h"

namespace {

namespace wire = orvane::net;
using orvane::testkit::addressOf;
using orvane::testkit::ChainBuilder;

// The seeds of one target, by file name.
using Seeds = std::map<std::string, std::string>;

// Serves each seed that embeds a transaction: alone, as a mempool record's body, or as a
// TRANSACTION frame's payload.
std::string encodingOf(const Transaction& tx) {
    orvane::ByteWriter out(tx.encodedSize());
    tx.serialize(out);
    // Copied by iterator range, so zero bytes inside the encoding are kept.
    return {out.bytes().begin(), out.bytes().end()};
}

// The payload of a target that covers a family, behind its selector byte.
std::string selected(unsigned decoder, const std::string& payload) {
    // The number must be the decoder's place in the target's kDecoders table. In lz4_payload_fuzz,
    // for example, 2 is withinBudget. Reordering such a table without changing the numbers here
    // would hand these seeds to the wrong decoder.
    return std::string(1, static_cast<char>(decoder)) + payload;
}

// The head carries the payload's exact length, so frames can be put one after another in a stream
// and the reader finds where the next begins. An empty payload gives a head alone.
std::string frame(MessageType type, const std::string& payload) {
    const orvane::net::FrameHeadBytes head = orvane::net::encodeFrameHead(type, static_cast<uint32_t>(payload.size()));
    return std::string(head.begin(), head.end()) + payload;
}

// What every seed is made from: three blocks after the genesis block, the
// third carrying a spend of the first block's coinbase signed by identity 0.
struct Material {
    // Mining to identity 0 makes the coinbases spendable with fixtureWallet(0), which signs the
    // spend below.
    ChainBuilder chain{ChainBuilder::Options{.minerAddress = addressOf(0)}};
    Transaction spend;

    // The order matters: the coinbase must be mined before it can be spent, the spend is signed
    // against the chain at height 2, and the block that carries it comes last. That leaves block 3
    // as the tip, which the Merkle proof and status seeds rely on.
    Material() {
        chain.addBlocks(2);
        // Index 0 is the genesis block, so index 1 is the first block mined here, and its
        // transaction 0 is the coinbase.
        const Transaction& coinbase = chain.blocks()[1].transactions.at(0);
        const UTXOPointer outpoint{coinbase.id, 0};
        // The coin must be looked up while it is still unspent: at() throws for an outpoint that
        // is not in the set, and the block added below consumes this one.
        const orvane::testkit::Coin coin{outpoint, chain.utxoSet().at(outpoint), &orvane::testkit::fixtureWallet(0)};
        // The outputs are a quarter and a half by integer division. An amount of 1000 gives 250 to
        // identity 1 and 500 back to identity 0, and the remaining 250 is in neither output.
        const int64_t amount = coin.info.amount;
        spend = orvane::testkit::signSpend({.coins = {coin},
                                            .outputs = {{amount / 4, addressOf(1)}, {amount / 2, addressOf(0)}},
                                            .timestamp = chain.tip().timestamp + 1,
                                            .message = "fuzz seed"});
        // Adds block 3. From here on the UTXO set holds the spend's outputs in place of the
        // coinbase it used.
        chain.addBlockSpending({spend});
    }

    // A negative height turns into a huge index, so at() throws for it just as it does for a
    // height past the tip.
    [[nodiscard]] const Block& block(int height) const { return chain.blocks().at(static_cast<size_t>(height)); }
    // Height, hash and root come from the tip because chain.utxoSet() is the set as it stands
    // after that same block; naming an earlier block would pair the set with a root that is not
    // its own.
    [[nodiscard]] std::string snapshot() const {
        const Block& tip = chain.tip();
        return UtxoSnapshot::encode(tip.index, tip.hash, tip.stateRoot, chain.utxoSet());
    }
};

// These carry no selector byte, since transaction_fuzz reads its whole input as one encoding.
Seeds transactionSeeds(const Material& m) {
    return {{"genesis-coinbase", encodingOf(Genesis::buildAlphaCoinbase())},
            {"coinbase", encodingOf(m.block(1).transactions.at(0))},
            {"signed-spend", encodingOf(m.spend)}};
}

// Block 1 was mined before the spend existed, so it holds just its coinbase. Block 3 has the
// signed spend as well, which brings inputs and a signature into the block format.
Seeds blockSeeds(const Material& m) {
    return {{"genesis", m.block(0).toRawData()}, {"coinbase-only", m.block(1).toRawData()},
            {"with-spend", m.block(3).toRawData()}};
}

// The smallest snapshot has no entries, so its root is calculated from an empty set rather than
// taken from a block. The other one has real entries behind the header.
Seeds snapshotSeeds(const Material& m) {
    const Block& genesis = m.block(0);
    return {{"empty", UtxoSnapshot::encode(0, genesis.hash, UtxoRoot::calculateUtxoRoot({}), {})},
            {"after-spend", m.snapshot()}};
}

// The second record is a coinbase. It serves here because the target asks of a body that it be one
// whole transaction encoding, not what kind of transaction it is.
Seeds mempoolRecordSeeds(const Material& m) {
    return {{"empty", MempoolRecord::encode({})},
            {"one-spend", MempoolRecord::encode({encodingOf(m.spend)})},
            {"two-records", MempoolRecord::encode({encodingOf(m.spend), encodingOf(m.block(2).transactions.at(0))})}};
}

Seeds banFileSeeds() {
    // A fixed time instead of the clock, so the times written into the seed are the same on each
    // run.
    constexpr uint64_t kNow = 1800000000;
    BanTable table;
    // The reason contains the bar that also separates the fields of a line, so the seed shows how
    // the writer stores such a text.
    applyBan(table["192.0.2.1"], BanSeverity::SEVERE, "Invalid block|with a bar", kNow);
    applyBan(table["2001:db8::1"], BanSeverity::MINOR, "", kNow);
    countStrike(table["198.51.100.7"]);  // a strike counter, not a ban
    // The call needs this argument; nothing here reads it afterwards.
    size_t lines = 0;
    Seeds seeds = {{"three-entries", formatBanFile(table, kNow, lines)}};
    // Past the old single cap of fifty entries: counters beyond it, and
    // counters after exactly fifty bans.
    std::string counters;
    for (int i = 0; i < 51; ++i) counters += "10.0.0." + std::to_string(i) + "|0|0|1|1|\n";
    seeds.emplace("fifty-one-counters", counters);
    std::string bansThenCounters;
    // The bans use 10.1.0.x so that no address repeats when the counters are appended: 50 and 51
    // lines make 101 different entries.
    for (int i = 0; i < 50; ++i) bansThenCounters += "10.1.0." + std::to_string(i) + "|1|0|3|0|ban\n";
    seeds.emplace("fifty-bans-then-counters", bansThenCounters + counters);
    return seeds;
}

// The book as savePeers writes it, read back from a HOME of the tool's own.
Seeds peerBookSeeds() {
    // mkdtemp needs the six X at the end and overwrites them in place, which is why the path is a
    // writable string and home afterwards names the real folder.
    std::string home = std::filesystem::temp_directory_path().string() + "/orvane-seed-corpus-XXXXXX";
    if (::mkdtemp(home.data()) == nullptr) throw std::runtime_error("cannot make a temporary HOME");
    ::setenv("HOME", home.c_str(), 1);
    // HOME has to be set before this call, as the book's path is resolved from it. The list mixes
    // IPv4, IPv6 and an IPv4-mapped IPv6 address to cover the different spellings.
    PeerStore::savePeers({"192.0.2.1", "2001:db8::1", "198.51.100.7", "::ffff:203.0.113.5"});
    std::ifstream file(getHomePath("peers.wpk"), std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    // The bytes are already in text, and on POSIX a file that is still open can be removed. HOME
    // keeps naming the removed folder, so seeds made after this must not depend on it.
    std::filesystem::remove_all(home);
    return {{"four-peers", text.str()}};
}

// The consensus hash is calculated rather than written out, so the seed follows the rules this
// tool is built with.
std::string handshakeAt(int height) {
    return orvane::net::buildHandshakeText(addressOf(0), height, Block::calculateConsensusHash());
}

// The leading character is the state byte frame_fuzz takes off first: bit 0 means the handshake is
// done, bit 1 a one-shot socket. The constants are char so that + puts a single byte before the
// frame.
Seeds frameSeeds(const Material& m) {
    constexpr char kHandshake = 0;
    constexpr char kVerified = 1;
    // 3 is both bits, 1 | 2: verified and allowed the large one-shot answer.
    constexpr char kVerifiedOneShot = 3;
    const Block& tip = m.chain.tip();
    return {{"hello", kHandshake + frame(MessageType::HELLO, handshakeAt(tip.index))},
            {"ping-transaction-inv", kVerified + frame(MessageType::PING, "") +
                                         frame(MessageType::TRANSACTION, encodingOf(m.spend)) +
                                         frame(MessageType::INV, wire::encodeInventory(tip.hash))},
            {"one-shot-block", kVerifiedOneShot + frame(MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4,
                                                        *wire::encodeBlockData(tip.toRawData()))}};
}

// The second text is what an empty chain gives: no address and height -1, the same height the
// empty tip-info seed uses.
Seeds handshakeSeeds(const Material& m) {
    return {{"hello", handshakeAt(m.chain.tip().index)},
            {"empty-chain", orvane::net::buildHandshakeText("", -1, Block::calculateConsensusHash())}};
}

// Used bare for the chain data target and wrapped in LZ4 for the batch decoder, so both start from
// the same three blocks. Genesis is left out.
std::string containerOf(const Material& m) {
    wire::BlockContainerBuilder builder;
    for (int height = 1; height <= 3; ++height) {
        // A refusal ends the tool, as carrying on would write a container that lacks a block.
        if (!builder.append(m.block(height).toRawData())) throw std::runtime_error("container refused a block");
    }
    return builder.finish();
}

Seeds chainDataSeeds(const Material& m) {
    const Block& tip = m.chain.tip();
    const std::string tipInfo = wire::serializeLatestBlockInfo(tip.index, tip.hash);
    // A default State at height 0 tied to the genesis hash gives a well-formed checkpoint without
    // running the guard over the chain.
    const std::string checkpoint =
        ChainGuardV1::encodeCheckpoint(ChainGuardNeural::profileHash(), 0, m.block(0).hash, ChainGuardV1::State{});
    return {{"tip-info", selected(0, tipInfo)},
            {"tip-info-empty-chain", selected(0, wire::serializeLatestBlockInfo(-1, ""))},
            {"tip-report-checkpoint", selected(1, wire::appendCheckpoint(tipInfo, checkpoint))},
            {"inventory", selected(2, wire::encodeInventory(tip.hash))},
            {"block-range", selected(3, wire::encodeBlockRangeRequest(1, 64))},
            {"block-index", selected(4, wire::encodeBlockIndexRequest(2))},
            {"peer-list", selected(5, "192.0.2.1|2001:db8::1|198.51.100.7")},
            {"block-container", selected(6, containerOf(m))}};
}

// Starts at height 1 because the header chain in light_client_fuzz is set up with the genesis
// block as its base and expects height 1 next. Beginning at 0 would not link to it.
std::vector<wire::HeaderEntry> headersOf(const Material& m) {
    std::vector<wire::HeaderEntry> entries;
    for (int height = 1; height <= 3; ++height) {
        const Block& block = m.block(height);
        // The optional is dereferenced without a test, so the hash must be one that decodeHash32
        // accepts; hashes of mined blocks are.
        entries.push_back({block.buildPowHeader(), block.nonce, *wire::decodeHash32(block.hash)});
    }
    return entries;
}

// Describes the spend as if it were still pending, seen from identity 0, although block 3 already
// holds it. The decoder's target looks at the encoding alone, so the two need not agree.
wire::MempoolStateAnswer mempoolStateOf(const Material& m) {
    const wire::Hash32 txid = *wire::decodeHash32(m.spend.id);
    wire::MempoolStateAnswer state;
    state.tipHeight = m.chain.tip().index;
    state.tipHash = *wire::decodeHash32(m.chain.tip().hash);
    // outputs[0] pays identity 1 and so counts as outgoing; outputs[1] returns to identity 0 and
    // counts as incoming. Swapping the outputs in Material would swap these meanings.
    state.pendingOutgoing = m.spend.outputs[0].amount;
    state.pendingIncoming = m.spend.outputs[1].amount;
    // The coin the spend consumes: output 0 of block 1's coinbase, the same outpoint Material
    // signs for.
    state.reserved = {{*wire::decodeHash32(m.spend.inputs[0].previousTxId), 0}};
    state.pending = {{txid, 1, m.spend.outputs[1].amount, 2}};
    return state;
}

// Selectors 0 to 11 follow the twelve entries of kDecoders in light_client_fuzz, so each decoder
// there has a seed of its own.
Seeds lightClientSeeds(const Material& m) {
    using Form = wire::MempoolStateForm;
    const Block& tip = m.chain.tip();
    // Encoded once and used under two selectors: 1 decodes the answer, 2 runs it through the
    // header chain's check.
    const std::string headers = wire::encodeHeaders(headersOf(m));
    // The proof is taken from the tip because the spend is in block 3. If Material mined another
    // block after it, this would ask a block that does not hold the transaction.
    const wire::MerkleProofAnswer proof{tip.index, tip.merkleRoot, tip.generateMerkleProof(m.spend.id)};
    const wire::MempoolStateAnswer state = mempoolStateOf(m);
    // The tip's height appears twice because the block that holds the spend is also the tip.
    const wire::TxStatusAnswer status{true, tip.index, tip.index, *wire::decodeHash32(tip.hash)};
    // In the address history request five bytes follow this address. They include zeros, so that
    // literal is given its length; without it the text would end after the first byte.
    const std::string address = addressOf(0);
    return {{"headers-request", selected(0, wire::encodeHeadersRequest(1, 512))},
            {"headers", selected(1, headers)},
            {"header-chain", selected(2, headers)},
            {"merkle-proof-request", selected(3, wire::encodeMerkleProofRequest(m.spend.id, tip.hash))},
            {"merkle-proof", selected(4, wire::encodeMerkleProof(proof))},
            {"mempool-state-request", selected(5, wire::encodeMempoolStateRequest(address, Form::Classified))},
            {"mempool-state-plain", selected(6, wire::encodeMempoolState(Form::Plain, state))},
            {"mempool-state-outputs", selected(7, wire::encodeMempoolState(Form::Outputs, state))},
            {"mempool-state-classified", selected(8, wire::encodeMempoolState(Form::Classified, state))},
            {"tx-status-request", selected(9, wire::encodeTxStatusRequest(m.spend.id))},
            {"tx-status", selected(10, wire::encodeTxStatus(status))},
            // The address history request has no encoder: the wallet writes the address, the form and the offset.
            {"address-history-request", selected(11, address + std::string("\x01\x00\x00\x00\x0a", 5))}};
}

Seeds lz4PayloadSeeds(const Material& m) {
    // Kept in a variable because the announced size must be that of the uncompressed bytes. The
    // target reads it from the first four bytes and checks that the rest unpacks to exactly that
    // many.
    const std::string snapshot = m.snapshot();
    return {{"block", selected(0, *wire::encodeBlockData(m.chain.tip().toRawData()))},
            {"batch", selected(1, *wire::wrapContainer(containerOf(m)))},
            {"snapshot", selected(2, wire::prefixRawSize(static_cast<uint32_t>(snapshot.size()),
                                                          *wire::compressLz4(snapshot)))}};
}

// Signatures of two fixture identities, with the edits that turn them into
// the cases the verifiers must agree on.
Seeds ecdsaVerifySeeds() {
    using orvane::fuzz::EcdsaFuzzInput;
    using orvane::fuzz::ScalarOp;
    using orvane::fuzz::scalarEdit;
    // Keys and signatures come from the wallet as hex digits; most seeds store the raw bytes, half
    // as long.
    const auto bytes = [](const std::string& hex) {
        const std::vector<uint8_t> decoded = fromHex(hex);
        return std::string(decoded.begin(), decoded.end());
    };
    const Wallet& signer = orvane::testkit::fixtureWallet(0);
    // Signed as this very text and stored as the same text, so the unedited seed is a valid
    // signature.
    const std::string message = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    const std::string signatureHex = signer.signTransaction(message);
    // 66 hex digits are 33 bytes: the prefix byte and the 32-byte x of a compressed key.
    const std::string keyHex = signer.getPublicKey().substr(0, 66);
    const std::string key = bytes(keyHex);
    const std::string signature = bytes(signatureHex);
    const std::string otherKey = bytes(orvane::testkit::fixtureWallet(1).getPublicKey().substr(0, 66));
    // The x is 1 so that the field prime can be added to it and the sum still fit in the 32 bytes
    // of an x.
    const std::string keyAtXOne = bytes("02" + std::string(63, '0') + "1");
    // Varies only the edits over one valid triple of key, message and signature. The bytes stay
    // unedited in the seed, with the edits stored beside them. In scalarEdit, 1 selects r, 2
    // selects s and 3 both. Seeds that need another key, message or signature call the encoder
    // directly.
    const auto seed = [&](uint8_t scalars, uint8_t keyEdit, uint8_t text) {
        return orvane::fuzz::encodeEcdsaFuzzInput(EcdsaFuzzInput{scalars, keyEdit, text, key, message, signature});
    };
    return {
        {"low-s", seed(0, 0, 0)},
        {"high-s", seed(scalarEdit(2, ScalarOp::NegateModOrder), 0, 0)},
        {"uncompressed-key", seed(0, 2, 0)},
        {"hybrid-encoded-key", seed(0, 3, 0)},
        {"hybrid-wrong-parity", seed(0, 3 | orvane::fuzz::kKeyFlipPrefixParity, 0)},
        {"hybrid-text-upper-case", seed(0, 0, orvane::fuzz::kTextHybridKey | orvane::fuzz::kTextUpperCase)},
        {"s-order", seed(scalarEdit(2, ScalarOp::Order), 0, 0)},
        {"r-zero", seed(scalarEdit(1, ScalarOp::Zero), 0, 0)},
        {"both-plus-order", seed(scalarEdit(3, ScalarOp::PlusOrder), 0, 0)},
        {"r-all-ones", seed(scalarEdit(1, ScalarOp::AllOnes), 0, 0)},
        {"s-order-minus-one", seed(scalarEdit(2, ScalarOp::OrderMinusOne), 0, 0)},
        {"trailing-byte", orvane::fuzz::encodeEcdsaFuzzInput({0, 0, 0, key, message, signature + '\0'})},
        {"other-key", orvane::fuzz::encodeEcdsaFuzzInput({0, 0, 0, otherKey, message, signature})},
        {"empty-message", orvane::fuzz::encodeEcdsaFuzzInput({0, 0, 0, key, "", bytes(signer.signTransaction(""))})},
        {"key-x-one-plus-prime", orvane::fuzz::encodeEcdsaFuzzInput(
                                     {0, orvane::fuzz::kKeyAddPrimeToX, 0, keyAtXOne, message, signature})},
        // The target's own key signs the message; the empty mask leaves the signature valid.
        {"fresh-low-s", orvane::fuzz::encodeEcdsaFuzzInput({0, 0, orvane::fuzz::kTextSignAfresh, "", message, ""})},
        {"fresh-high-s-hybrid-key",
         orvane::fuzz::encodeEcdsaFuzzInput(
             {scalarEdit(2, ScalarOp::NegateModOrder), 3, orvane::fuzz::kTextSignAfresh, "", "fuzz", ""})},
        {"fresh-flipped-bit", orvane::fuzz::encodeEcdsaFuzzInput(
                                  {0, 2, orvane::fuzz::kTextSignAfresh, "", "", std::string(10, '\0') + '\x01'})},
        {"hex-texts", orvane::fuzz::encodeEcdsaFuzzInput(
                          {0, 0, orvane::fuzz::kTextRawKey | orvane::fuzz::kTextRawSignature, keyHex, message,
                           signatureHex})},
    };
}

// Running the tool again replaces files of the same name, but a seed that was renamed or dropped
// leaves its old file behind in the folder.
void writeSeeds(const std::filesystem::path& directory, const std::string& target, const Seeds& seeds) {
    const std::filesystem::path folder = directory / target;
    // Creates missing parents too and accepts a folder that already exists.
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : seeds) {
        std::ofstream file(folder / ("seed-" + name), std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) throw std::runtime_error("cannot write " + (folder / name).string());
    }
    std::cout << target << ": " << seeds.size() << " seeds\n";
}

}  // namespace

// Exits with 2 for a wrong call, 1 when a seed cannot be made or written, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: write_seed_corpus <corpus directory>\n";
        return 2;
    }
    try {
        const std::filesystem::path directory = argv[1];
        // Built once and shared, so the seeds describe the same chain across targets. It stands
        // inside the try so that a failure while mining or signing is reported like the others.
        const Material material;
        // A failure stops the run at that target; folders written before it stay as they are.
        writeSeeds(directory, "transaction_fuzz", transactionSeeds(material));
        writeSeeds(directory, "block_fuzz", blockSeeds(material));
        writeSeeds(directory, "utxo_snapshot_fuzz", snapshotSeeds(material));
        writeSeeds(directory, "mempool_record_fuzz", mempoolRecordSeeds(material));
        writeSeeds(directory, "ban_file_fuzz", banFileSeeds());
        writeSeeds(directory, "peer_book_fuzz", peerBookSeeds());
        writeSeeds(directory, "frame_fuzz", frameSeeds(material));
        writeSeeds(directory, "handshake_fuzz", handshakeSeeds(material));
        writeSeeds(directory, "chain_data_fuzz", chainDataSeeds(material));
        writeSeeds(directory, "light_client_fuzz", lightClientSeeds(material));
        writeSeeds(directory, "lz4_payload_fuzz", lz4PayloadSeeds(material));
        writeSeeds(directory, "ecdsa_verify_fuzz", ecdsaVerifySeeds());
    } catch (const std::exception& error) {
        std::cerr << "write_seed_corpus: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
