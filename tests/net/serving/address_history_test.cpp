// The address-history service answering hand-built requests on a loopback
// socket: the legacy and the extended answers for one address over a seam
// chain holding signed payments of every kind and a hand-filled mempool,
// the refusals, the paging, the busy limit, the legacy answer's cap and a
// chain of the genesis block alone. Answers are read back byte by byte, so
// a dropped or misplaced field shows as a wrong value or as bytes left over.
#include <future>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ByteIO.h"
#include "common/CryptoUtils.h"
#include "support/StderrCapture.h"
#include "support/serving_fixture.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::test::ReceivedFrame;
using orvane::test::ServingTest;
using orvane::testkit::addressOf;
using orvane::testkit::ChainBuilder;
using orvane::testkit::Coin;
using orvane::testkit::fixtureWallet;
using orvane::testkit::signSpend;

const std::string& kKey = orvane::test::kServingPeerKey;
// A block reward is 100 of these.
constexpr int64_t kTenth = Block::ONE_ORV / 10;
constexpr uint32_t kNoNextOffset = 0xFFFFFFFFu;

enum Direction : int { RECEIVED = 0, SENT = 1, COINBASE = 2 };

// ---- Reading the answers ------------------------------------------------------------------

struct Record {
    std::string txid;
    int64_t amount = 0;
    int64_t fee = 0;  // extended form only
    int32_t height = 0;
    int64_t timestamp = 0;
    int direction = 0;         // extended form; in the legacy form 2 for the coinbase byte 1, else 0
    std::string counterparty;  // extended form only
    std::string memo;
    bool operator==(const Record&) const = default;
};

void PrintTo(const Record& r, std::ostream* out) {
    *out << "{" << r.txid.substr(0, 8) << " amount " << r.amount << " fee " << r.fee << " height " << r.height
         << " time " << r.timestamp << " dir " << r.direction << " '" << r.counterparty << "' memo " << r.memo.size()
         << " bytes}";
}

struct History {
    uint32_t tip = 0;
    uint32_t nextOffset = 0;  // extended form only
    std::string tipHash;      // extended form only, as hex
    std::vector<Record> records;
};

std::string shortText(orvane::ByteReader& in) {
    const uint16_t length = in.readBE<uint16_t>("text length");
    return in.readString(length, "text");
}

// Decodes an ADDRESS_HISTORY payload; fails the test on a wrong head or bytes left over.
History decodeHistory(const std::string& payload, bool extended) {
    const std::vector<uint8_t> bytes(payload.begin(), payload.end());
    orvane::ByteReader in(bytes);
    History history;
    EXPECT_EQ(in.readString(4, "tag"), "ORHX");
    EXPECT_EQ(in.readBE<uint16_t>("version"), 1);
    history.tip = in.readBE<uint32_t>("tip");
    const uint32_t count = in.readBE<uint32_t>("count");
    if (extended) {
        history.nextOffset = in.readBE<uint32_t>("next offset");
        history.tipHash = toHex(in.readByteVector(32, "tip hash"));
    }
    for (uint32_t i = 0; i < count; ++i) {
        Record r;
        r.txid = toHex(in.readByteVector(32, "txid"));
        r.amount = in.readBE<int64_t>("amount");
        if (extended) r.fee = in.readBE<int64_t>("fee");
        r.height = in.readBE<int32_t>("height");
        r.timestamp = in.readBE<int64_t>("timestamp");
        const uint8_t flag = in.readU8("direction");
        if (extended) {
            r.direction = flag;
            r.counterparty = shortText(in);
        } else {
            EXPECT_LE(flag, 1) << "the coinbase byte";
            r.direction = flag == 1 ? COINBASE : RECEIVED;
        }
        r.memo = shortText(in);
        history.records.push_back(std::move(r));
    }
    EXPECT_TRUE(in.atEnd()) << in.remaining() << " bytes after the records";
    return history;
}

std::string extendedRequest(const std::string& address, std::optional<uint32_t> offset = std::nullopt) {
    std::string payload = address + '\x01';
    if (offset) {
        for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((*offset >> shift) & 0xFF);
    }
    return payload;
}

std::string upperCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// ---- The chain and the pool -----------------------------------------------------------------

Coin coinIn(const ChainBuilder& chain, const Transaction& tx, int32_t index, size_t signer) {
    const UTXOPointer outpoint{tx.id, index};
    return Coin{outpoint, chain.utxoSet().at(outpoint), &fixtureWallet(signer)};
}

// An output of a pooled transaction, which no stored block holds.
Coin pooledCoin(const Transaction& tx, int32_t index, size_t signer) {
    return Coin{UTXOPointer{tx.id, index}, UTXOInfo{tx.outputs.at(index).amount, addressOf(signer), 0, false, false},
                &fixtureWallet(signer)};
}

// Alice (identity 0) is the address under test, bob (1) and carol (2) its
// counterparties. Blocks 1-3 pay their coinbases to alice; blocks 4-203 pay
// another miner, so that alice's coinbases mature; block 204 holds alice's
// payments, block 205 the payments to her, block 206 one that leaves her out.
struct HistoryChain {
    ChainBuilder chain{{.minerAddress = addressOf(0), .spacing = 300, .tag = ""}};
    Transaction sent;       // 30 ORV to bob, change to alice, fee 2000000
    Transaction split;      // 10 ORV to bob, 20 ORV to carol, change to alice, fee 3000000
    Transaction self;       // all to alice in two outputs, fee 4000000, the longest message
    Transaction fromBob;    // bob: 5 ORV to alice, change to bob
    Transaction fromTwo;    // bob and carol: 29 ORV to alice, fee 1 ORV
    Transaction unrelated;  // bob to carol

    // Pooled, in pool order.
    Transaction pooledSent;     // alice spends sent's change: 7 ORV to carol, fee 5000000
    Transaction pooledChild;    // alice spends pooledSent's change, a pooled output: 1 ORV to bob
    Transaction pooledUnknown;  // alice spends an output nobody has: 4 ORV to bob
    Transaction pooledExternal; // pays alice under a witness key no address derives from

    [[nodiscard]] std::vector<Transaction> pool() const {
        // fromBob again: the pool may still hold a transaction a block holds too.
        return {pooledSent, pooledChild, pooledUnknown, pooledExternal, fromBob};
    }
};

const HistoryChain& historyChain() {
    static const HistoryChain built = [] {
        HistoryChain h;
        ChainBuilder& chain = h.chain;
        chain.addBlocks(3);
        chain = chain.branchAt(
            3, {.minerAddress = std::string(orvane::testkit::kTestMinerAddress), .spacing = 300, .tag = ""});
        chain.addBlocks(Block::COINBASE_MATURITY);
        const auto coinbase = [&](int height) { return chain.blocks()[height].transactions.front(); };
        const int64_t reward = orvane::testkit::blockReward(1);

        h.sent = signSpend({.coins = {coinIn(chain, coinbase(1), 0, 0)},
                            .outputs = {{30 * kTenth, addressOf(1)}, {reward - 30 * kTenth - 2000000, addressOf(0)}},
                            .timestamp = chain.tip().timestamp + 1,
                            .message = "rent"});
        h.split = signSpend({.coins = {coinIn(chain, coinbase(2), 0, 0)},
                             .outputs = {{10 * kTenth, addressOf(1)},
                                         {20 * kTenth, addressOf(2)},
                                         {reward - 30 * kTenth - 3000000, addressOf(0)}},
                             .timestamp = chain.tip().timestamp + 2,
                             .message = "split"});
        h.self = signSpend({.coins = {coinIn(chain, coinbase(3), 0, 0)},
                            .outputs = {{60 * kTenth, addressOf(0)}, {reward - 60 * kTenth - 4000000, addressOf(0)}},
                            .timestamp = chain.tip().timestamp + 3,
                            .message = std::string(Transaction::HARDCORE_MAX_TX_MESSAGE_LEN, 'm')});
        chain.addBlockSpending({h.sent, h.split, h.self});

        h.fromBob = signSpend({.coins = {coinIn(chain, h.sent, 0, 1)},
                               .outputs = {{5 * kTenth, addressOf(0)}, {25 * kTenth - 1000000, addressOf(1)}},
                               .timestamp = chain.tip().timestamp + 1,
                               .message = "from bob"});
        h.fromTwo = signSpend({.coins = {coinIn(chain, h.split, 0, 1), coinIn(chain, h.split, 1, 2)},
                               .outputs = {{29 * kTenth, addressOf(0)}},
                               .timestamp = chain.tip().timestamp + 2,
                               .message = "together"});
        chain.addBlockSpending({h.fromBob, h.fromTwo});

        h.unrelated = signSpend({.coins = {coinIn(chain, h.fromBob, 1, 1)},
                                 .outputs = {{20 * kTenth, addressOf(2)}},
                                 .timestamp = chain.tip().timestamp + 1,
                                 .message = "not alice's"});
        chain.addBlockSpending({h.unrelated});

        const int64_t change = h.sent.outputs[1].amount;
        h.pooledSent = signSpend({.coins = {coinIn(chain, h.sent, 1, 0)},
                                  .outputs = {{7 * kTenth, addressOf(2)},
                                              {change - 7 * kTenth - 5000000, addressOf(0)}},
                                  .timestamp = chain.tip().timestamp + 10,
                                  .message = "pooled"});
        h.pooledChild = signSpend({.coins = {pooledCoin(h.pooledSent, 1, 0)},
                                   .outputs = {{1 * kTenth, addressOf(1)}, {50 * kTenth, addressOf(0)}},
                                   .timestamp = chain.tip().timestamp + 11,
                                   .message = "child"});
        h.pooledUnknown = signSpend({.coins = {orvane::testkit::coinOf(0, 'a', 0, 5 * kTenth, 10)},
                                     .outputs = {{4 * kTenth, addressOf(1)}},
                                     .timestamp = chain.tip().timestamp + 12,
                                     .message = "unknown"});
        Transaction external = signSpend({.coins = {orvane::testkit::coinOf(1, 'b', 0, 9 * kTenth, 10)},
                                          .outputs = {{8 * kTenth, addressOf(0)}},
                                          .timestamp = chain.tip().timestamp + 13,
                                          .message = "from afar"});
        external.witnesses[0].hybridPublicKey = "not a key";  // no address derives from it: no sender is known
        orvane::testkit::refreshId(external);
        h.pooledExternal = external;
        return h;
    }();
    return built;
}

// Puts transactions into the pool as they are, in order, without admission.
void stuffPool(Node& node, const std::vector<Transaction>& txs) {
    const std::lock_guard lock(node.mempoolMutex);
    for (const Transaction& tx : txs) {
        node.pendingTransactions.push_back(tx);
        node.pendingTransactionBytes += tx.encodedSize();
    }
}

// ---- The fixture ------------------------------------------------------------------------------

class AddressHistoryTest : public ServingTest {
protected:
    // The frame the handler answers `payload` with; the handler runs on its
    // own thread so that a large answer cannot fill the socket unread.
    ReceivedFrame ask(const std::string& payload) {
        auto handler = std::async(std::launch::async, [&] {
            const orvane::test::StderrCapture capture;
            net->handleGetAddressHistory(fd(), kKey, payload);
            return capture.text();
        });
        const std::optional<ReceivedFrame> reply = peer.readFrame(std::chrono::seconds(10));
        handler.get();
        EXPECT_TRUE(reply) << "no answer";
        return reply.value_or(ReceivedFrame{});
    }

    // The REQUEST_ERROR text `payload` is refused with, or "answered".
    std::string refusalOf(const std::string& payload) {
        const ReceivedFrame reply = ask(payload);
        if (reply.type == toByte(MessageType::ADDRESS_HISTORY)) return "answered";
        EXPECT_EQ(reply.type, toByte(MessageType::REQUEST_ERROR));
        return reply.payload;
    }

    History extended(const std::string& address, std::optional<uint32_t> offset = std::nullopt) {
        const ReceivedFrame reply = ask(extendedRequest(address, offset));
        EXPECT_EQ(reply.type, toByte(MessageType::ADDRESS_HISTORY)) << reply.payload;
        return decodeHistory(reply.payload, true);
    }

    History legacy(const std::string& address) {
        const ReceivedFrame reply = ask(address);
        EXPECT_EQ(reply.type, toByte(MessageType::ADDRESS_HISTORY)) << reply.payload;
        return decodeHistory(reply.payload, false);
    }

    void openHistoryChain() {
        openOn(historyChain().chain.blocks());
        stuffPool(*node, historyChain().pool());
    }

    [[nodiscard]] const Block& block(int height) const { return blocks().at(static_cast<size_t>(height)); }
};

// ---- Classification -----------------------------------------------------------------------------

TEST_F(AddressHistoryTest, ExtendedFormClassifiesPooledThenStoredTransactionsFromTheTipDown) {
    const HistoryChain& h = historyChain();
    openHistoryChain();
    const std::string alice = addressOf(0), bob = addressOf(1), carol = addressOf(2);
    const auto record = [](const Transaction& tx, int64_t amount, int64_t fee, int32_t height, int direction,
                           const std::string& counterparty) {
        return Record{tx.id, amount, fee, height, tx.timestamp, direction, counterparty, tx.message};
    };
    const auto coinbase = [&](int height) {
        const Transaction& tx = block(height).transactions.front();
        return record(tx, tx.outputs[0].amount, 0, height, COINBASE, "Coinbase");
    };
    const std::vector<Record> expected = {
        // The pool, in pool order. A stored input gives the fee; a pooled or unknown one gives 0.
        record(h.pooledSent, 7 * kTenth, 5000000, -1, SENT, carol),
        record(h.pooledChild, 1 * kTenth, 0, -1, SENT, bob),
        record(h.pooledUnknown, 4 * kTenth, 0, -1, SENT, bob),
        record(h.pooledExternal, 8 * kTenth, 0, -1, RECEIVED, "External"),
        record(h.fromBob, 5 * kTenth, 0, -1, RECEIVED, bob),  // pooled and stored: listed once, as pooled
        // Block 206 leaves alice out; block 205 holds fromBob (already listed) and fromTwo.
        record(h.fromTwo, 29 * kTenth, 0, 205, RECEIVED, "Multiple senders"),
        // Block 204: paying others with change back, two recipients, and a transfer to herself.
        record(h.sent, 30 * kTenth, 2000000, 204, SENT, bob),
        record(h.split, 30 * kTenth, 3000000, 204, SENT, "Multiple recipients"),
        record(h.self, 0, 4000000, 204, SENT, alice),
        coinbase(3),
        coinbase(2),
        coinbase(1),
    };

    const History history = extended(alice);
    EXPECT_EQ(history.records, expected);
    EXPECT_EQ(history.tip, 206u);
    EXPECT_EQ(history.tipHash, block(206).hash);
    EXPECT_EQ(history.nextOffset, kNoNextOffset);
    EXPECT_EQ(history.records.at(8).memo.size(), 256u) << "the longest message goes whole";
    EXPECT_EQ(net->inFlightHistoryQueries.load(), 0u);

    // Seen from a counterparty: carol receives from alice, bob and carol pay together.
    const std::vector<Record> carols = extended(carol).records;
    const std::vector<Record> carolExpected = {
        record(h.pooledSent, 7 * kTenth, 0, -1, RECEIVED, alice),
        record(h.unrelated, 20 * kTenth, 0, 206, RECEIVED, bob),
        record(h.fromTwo, 29 * kTenth, 1 * kTenth, 205, SENT, alice),
        record(h.split, 20 * kTenth, 0, 204, RECEIVED, alice),
    };
    EXPECT_EQ(carols, carolExpected);
}

TEST_F(AddressHistoryTest, LegacyFormListsIncomingPaymentsOfStoredBlocksOnly) {
    const HistoryChain& h = historyChain();
    openHistoryChain();
    const auto record = [](const Transaction& tx, int64_t amount, int32_t height, int kind) {
        return Record{tx.id, amount, 0, height, tx.timestamp, kind, "", tx.message};
    };
    const auto coinbase = [&](int height) {
        const Transaction& tx = block(height).transactions.front();
        return record(tx, tx.outputs[0].amount, height, COINBASE);
    };
    // What reaches alice in each transaction, change included; nothing pooled.
    const std::vector<Record> expected = {
        record(h.fromBob, 5 * kTenth, 205, RECEIVED),
        record(h.fromTwo, 29 * kTenth, 205, RECEIVED),
        record(h.sent, h.sent.outputs[1].amount, 204, RECEIVED),
        record(h.split, h.split.outputs[2].amount, 204, RECEIVED),
        record(h.self, h.self.outputs[0].amount + h.self.outputs[1].amount, 204, RECEIVED),
        coinbase(3),
        coinbase(2),
        coinbase(1),
    };
    const History history = legacy(addressOf(0));
    EXPECT_EQ(history.records, expected);
    EXPECT_EQ(history.tip, 206u);
    EXPECT_EQ(net->inFlightHistoryQueries.load(), 0u);
}

TEST_F(AddressHistoryTest, AnUpperCaseAddressIsAnsweredForItsLowerCaseForm) {
    openHistoryChain();
    const std::string alice = addressOf(0);
    ASSERT_NE(upperCase(alice), alice) << "the address needs letters to tell the cases apart";
    EXPECT_EQ(ask(extendedRequest(upperCase(alice))).payload, ask(extendedRequest(alice)).payload);
    EXPECT_EQ(ask(upperCase(alice)).payload, ask(alice).payload);
    EXPECT_EQ(extended(upperCase(alice)).records.size(), 12u);
}

// ---- Refusals and the limit ------------------------------------------------------------------

TEST_F(AddressHistoryTest, MalformedRequestsAndTooLargeOffsetsAreRefusedWithTheirTexts) {
    open(2);
    const std::string address(40, 'a');
    const std::string invalid = "Invalid address-history request";
    const std::string tooLarge = "Address-history offset is too large";
    struct Case {
        const char* name;
        std::string payload;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", invalid},
        {"39 characters", address.substr(1), invalid},
        {"a non-hex character", std::string(39, 'a') + "g", invalid},
        {"41 bytes ending in 2", address + '\x02', invalid},
        {"41 bytes ending in 0", address + '\x00', invalid},
        {"42 bytes", extendedRequest(address) + '\x00', invalid},
        {"44 bytes", extendedRequest(address) + std::string(3, '\x00'), invalid},
        {"46 bytes", extendedRequest(address, 0) + '\x00', invalid},
        {"45 bytes whose byte 40 is 2", address + '\x02' + std::string(4, '\x00'), invalid},
        {"45 bytes with a non-hex address", std::string(40, 'z') + extendedRequest("", 0), invalid},
        {"offset 1000001", extendedRequest(address, 1000001), tooLarge},
        {"offset 4294967295", extendedRequest(address, 0xFFFFFFFFu), tooLarge},
        {"offset 1000000", extendedRequest(address, 1000000), "answered"},
        {"40 bytes", address, "answered"},
        {"41 bytes", extendedRequest(address), "answered"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusalOf(c.payload), c.expected) << c.name;
        EXPECT_EQ(net->inFlightHistoryQueries.load(), 0u) << c.name;
    }
}

TEST_F(AddressHistoryTest, AThirdQueryWhileTwoRunIsBusyAndLeavesTheCounterAsItWas) {
    open(2);
    const std::string address = addressOf(0);
    net->inFlightHistoryQueries = 2;
    EXPECT_EQ(refusalOf(address), "Address-history service busy; retry shortly");
    EXPECT_EQ(refusalOf(std::string(7, '?')), "Address-history service busy; retry shortly")
        << "busy before the request is read";
    EXPECT_EQ(net->inFlightHistoryQueries.load(), 2u);
    net->inFlightHistoryQueries = 1;
    EXPECT_EQ(refusalOf(address), "answered") << "the second of two";
    EXPECT_EQ(refusalOf(extendedRequest(address, 1000001)), "Address-history offset is too large");
    EXPECT_EQ(net->inFlightHistoryQueries.load(), 1u);
    net->inFlightHistoryQueries = 0;
}

// ---- Paging -----------------------------------------------------------------------------------

// `count` pooled transactions paying alice `i + 1` orvlings each from an
// output nobody has, their one witness holding a key no address derives from.
std::vector<Transaction> pooledPayments(int count) {
    std::vector<Transaction> txs;
    for (int i = 0; i < count; ++i) {
        Transaction tx;
        tx.timestamp = 1789400000 + i;
        tx.inputs.push_back({std::string(56, 'c') + toHex({static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                                                           static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}),
                             0, 0});
        tx.outputs.emplace_back(i + 1, addressOf(0));
        tx.message = "p" + std::to_string(i);
        tx.witnesses.push_back({.ecdsaSignature = "", .hybridPublicKey = "not a key", .pqSignature = {}});
        tx.id = tx.calculateId();
        txs.push_back(std::move(tx));
    }
    return txs;
}

// A chain whose 800 blocks after genesis pay their coinbases to alice.
const ChainBuilder& chainOfAlicesCoinbases() {
    static const ChainBuilder chain = [] {
        ChainBuilder built({.minerAddress = addressOf(0), .spacing = 300, .tag = "coinbases"});
        built.addBlocks(800);
        return built;
    }();
    return chain;
}

TEST_F(AddressHistoryTest, TwentyFiveHundredMatchesArePagedAThousandAtATime) {
    // 1700 pooled payments and 800 coinbases: the second page crosses from the pool into the blocks.
    openOn(chainOfAlicesCoinbases().blocks());
    const std::vector<Transaction> pooled = pooledPayments(1700);
    stuffPool(*node, pooled);
    const auto idOfMatch = [&](size_t ordinal) {
        return ordinal < pooled.size() ? pooled[ordinal].id
                                       : block(static_cast<int>(800 - (ordinal - pooled.size()))).transactions[0].id;
    };
    struct Page {
        uint32_t offset;
        size_t count;
        uint32_t next;
    };
    const Page pages[] = {{0, 1000, 1000}, {1000, 1000, 2000}, {2000, 500, kNoNextOffset},
                          {2499, 1, kNoNextOffset}, {2500, 0, kNoNextOffset}};
    for (const Page& page : pages) {
        SCOPED_TRACE(page.offset);
        const History history = extended(addressOf(0), page.offset);
        ASSERT_EQ(history.records.size(), page.count);
        EXPECT_EQ(history.nextOffset, page.next);
        EXPECT_EQ(history.tip, 800u);
        EXPECT_EQ(history.tipHash, block(800).hash);
        if (page.count == 0) continue;
        EXPECT_EQ(history.records.front().txid, idOfMatch(page.offset));
        EXPECT_EQ(history.records.back().txid, idOfMatch(page.offset + page.count - 1));
    }
    const History second = extended(addressOf(0), 1000);
    EXPECT_EQ(second.records[699].height, -1);
    EXPECT_EQ(second.records[700].height, 800) << "the pool first, then the tip";
    EXPECT_EQ(second.records[700].direction, COINBASE);
    EXPECT_EQ(extended(addressOf(0)).records, extended(addressOf(0), 0).records) << "41 bytes mean offset 0";
}

// A transaction with one placeholder witness (no key, no signature): the
// stored chain is never validated, and the service reads outputs and keys only.
Transaction unsignedSpend(const UTXOPointer& input, std::vector<TransactionOutput> outputs, int64_t timestamp) {
    Transaction tx;
    tx.timestamp = timestamp;
    tx.inputs.push_back({input.txid, input.outputIndex, 0});
    tx.outputs = std::move(outputs);
    tx.witnesses.emplace_back();
    tx.id = tx.calculateId();
    return tx;
}

// 10,001 payments to alice, 5,000 in block 3 and 5,001 in block 4, from
// outputs that block 2 splits block 1's coinbase into.
const ChainBuilder& chainOfTenThousandPayments() {
    static const ChainBuilder chain = [] {
        ChainBuilder built({.minerAddress = std::string(orvane::testkit::kTestMinerAddress), .spacing = 300,
                            .tag = "payments"});
        built.addBlock();
        const std::string splitter = addressOf(1);
        const Transaction& coinbase = built.tip().transactions.front();
        const int64_t share = coinbase.outputs[0].amount / 11;
        const Transaction root = unsignedSpend({coinbase.id, 0},
                                               std::vector<TransactionOutput>(11, TransactionOutput{share, splitter}),
                                               built.tip().timestamp);
        std::vector<Transaction> splits = {root};
        for (int32_t i = 0; i < 11; ++i) {
            splits.push_back(unsignedSpend(
                {root.id, i}, std::vector<TransactionOutput>(1000, TransactionOutput{share / 1000, splitter}),
                built.tip().timestamp + i));
        }
        built.addBlockSpending(splits);
        std::vector<Transaction> payments;
        for (int i = 0; i < 10001; ++i) {
            payments.push_back(unsignedSpend({splits[1 + i / 1000].id, i % 1000}, {{share / 1000, addressOf(0)}},
                                             built.tip().timestamp + i));
        }
        built.addBlockSpending({payments.begin(), payments.begin() + 5000});
        built.addBlockSpending({payments.begin() + 5000, payments.end()});
        return built;
    }();
    return chain;
}

TEST_F(AddressHistoryTest, LegacyAnswerStopsAtTenThousandRecords) {
    openOn(chainOfTenThousandPayments().blocks());
    const History history = legacy(addressOf(0));
    ASSERT_EQ(history.records.size(), 10000u);
    EXPECT_EQ(history.tip, 4u);
    // Block 4's 5,001 payments after its coinbase, then block 3's first 4,999.
    EXPECT_EQ(history.records.front().txid, block(4).transactions.at(1).id);
    EXPECT_EQ(history.records[5000].txid, block(4).transactions.at(5001).id);
    EXPECT_EQ(history.records[5001].txid, block(3).transactions.at(1).id);
    EXPECT_EQ(history.records.back().txid, block(3).transactions.at(4999).id);
    EXPECT_EQ(history.records.back().height, 3);
}

// Two answers of 10,000 legacy records to peers that do not read hold both
// places until they are read; a third query meanwhile is busy.
TEST_F(AddressHistoryTest, AThirdQueryWhileTwoAnswersAreStillBeingWrittenIsBusy) {
    openOn(chainOfTenThousandPayments().blocks());
    const std::string address = addressOf(0);
    // The queries are declared first so that, should the test stop early,
    // the sockets close before the queries are waited for and end them.
    std::vector<std::future<void>> running;
    std::vector<orvane::test::LoopbackPair> slowPeers;
    for (int i = 0; i < 2; ++i) {
        slowPeers.push_back(orvane::test::makeLoopbackPair());
        orvane::test::setSmallBuffers(slowPeers.back().near.fd());  // the answer cannot fit in flight
        running.push_back(std::async(std::launch::async, [this, fd = slowPeers.back().near.fd(), address] {
            net->handleGetAddressHistory(fd, kKey, address);
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (net->inFlightHistoryQueries.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(net->inFlightHistoryQueries.load(), 2u);
    EXPECT_EQ(refusalOf(address), "Address-history service busy; retry shortly");

    for (const orvane::test::LoopbackPair& slow : slowPeers) {
        const orvane::test::RawPeer reader(slow.far.fd());
        const std::optional<ReceivedFrame> reply = reader.readFrame(std::chrono::seconds(10));
        ASSERT_TRUE(reply);
        EXPECT_EQ(decodeHistory(reply->payload, false).records.size(), 10000u);
    }
    for (std::future<void>& query : running) query.get();
    EXPECT_EQ(net->inFlightHistoryQueries.load(), 0u);
    EXPECT_EQ(refusalOf(address), "answered");
}

// ---- Short chains -----------------------------------------------------------------------------

TEST_F(AddressHistoryTest, BlockZeroIsNeverScanned) {
    open(0);
    // Output 0 of the genesis coinbase pays forty zeros.
    const std::string genesisPayee(40, '0');
    ASSERT_EQ(block(0).transactions[0].outputs[0].receiverAddress, genesisPayee);

    const History legacyAnswer = legacy(genesisPayee);
    EXPECT_EQ(legacyAnswer.tip, 0u);
    EXPECT_TRUE(legacyAnswer.records.empty());
    const History extendedAnswer = extended(genesisPayee);
    EXPECT_EQ(extendedAnswer.tip, 0u);
    EXPECT_EQ(extendedAnswer.tipHash, block(0).hash);
    EXPECT_EQ(extendedAnswer.nextOffset, kNoNextOffset);
    EXPECT_TRUE(extendedAnswer.records.empty());

    // A pooled payment is still listed in the extended form.
    Transaction payment = pooledPayments(1).front();
    payment.outputs[0].receiverAddress = genesisPayee;
    orvane::testkit::refreshId(payment);
    stuffPool(*node, {payment});
    const History withPool = extended(genesisPayee);
    ASSERT_EQ(withPool.records.size(), 1u);
    EXPECT_EQ(withPool.records[0].txid, payment.id);
    EXPECT_EQ(withPool.records[0].height, -1);
    EXPECT_EQ(withPool.records[0].counterparty, "External");
    EXPECT_TRUE(legacy(genesisPayee).records.empty());
}

}  // namespace
