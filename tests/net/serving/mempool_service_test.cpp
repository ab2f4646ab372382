// The mempool view of one address served to light clients: the answer of
// each form byte for byte from a real mempool, the checks on the view, the
// answer refused from its counts above the 64 KiB frame cap, and the
// strikes that malformed requests earn up to the ban.
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/wire/LightClientWire.h"
#include "net/serving/MempoolStateAnswer.h"
#include "support/StderrCapture.h"
#include "support/listening_node.h"
#include "support/raw_peer.h"
#include "support/served_connection.h"
#include "support/serving_fixture.h"
#include "testkit/SignedTransactions.h"

namespace {

using namespace std::chrono_literals;
using orvane::test::hexBytes;
using orvane::test::ServingTest;
using orvane::test::stderrOf;
using Lines = std::vector<std::string>;
namespace wire = orvane::net;
using Form = wire::MempoolStateForm;

// The peer key passed with direct handler calls, and expected again at the end of the line logged
// for each answer sent. Strikes are not counted by it: the malformed cases below all use this one
// key with different IPs, and each is still a first strike.
const std::string& kKey = orvane::test::kServingPeerKey;
// Expected in the strike lines of both the direct handler test and the listener test, so a change
// of the server's wording breaks both.
const std::string kMalformedReason = "malformed mempool-address request";

// Four bytes, high byte first, as eight hex digits: 1 gives 00000001. The buffer's ninth character
// holds the terminator. Expected answers are joined as hex text and turned into bytes only once,
// by hexBytes.
std::string be32(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08" PRIx32, value);
    return text;
}

// As be32 for eight bytes: 3100000 gives 00000000002f4d60. The cast makes the conversion specifier
// match an unsigned argument, so a negative value would print as its two's complement.
std::string be64(int64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, static_cast<uint64_t>(value));
    return text;
}

// ---- The answer built from a view -------------------------------------------------------

Node::MempoolAddressState validState() {
    // 64 hex digits stand for the 32 bytes an id takes in the answer. The reserved input and both
    // pending outputs share it, so they differ only by index.
    const std::string id(64, 'a');
    Node::MempoolAddressState state;
    state.height = 9;
    state.tipHash = std::string(64, 'b');
    state.pendingOutgoing = 10;
    state.pendingIncoming = 20;
    state.spentOutpoints = {UTXOPointer{id, 3}};
    state.unconfirmedOutputs = {{id, 1, 500, true}, {id, 0, 400, false}};
    return state;
}

// Each case starts from a view that passes, spoils one thing and names the error it must give. A
// form checks only the parts it carries, so the same damage can be an error in one form and
// harmless in another.
TEST(MempoolStateAnswerTest, RefusesViewsTheAnswerCannotCarry) {
    using State = Node::MempoolAddressState;
    // Fills the view up to count reserved inputs with copies of the first, which stay valid, so
    // that only the size can be at fault. count is captured by value because the returned function
    // runs long after this call has ended.
    const auto reserved = [](size_t count) {
        return [count](State& s) { s.spentOutpoints.resize(count, s.spentOutpoints[0]); };
    };
    // The same for pending outputs, which start at two. The single reserved input of validState
    // stays, so its 36 bytes are part of the sizes in the pending cases.
    const auto pending = [](size_t count) {
        return [count](State& s) { s.unconfirmedOutputs.resize(count, s.unconfirmedOutputs[0]); };
    };
    struct Case {
        const char* name;
        Form form;
        std::function<void(State&)> spoil;
        const char* error;  // "" when the answer is built
    };
    // The size cases sit close to the 65536-byte cap. In the plain form 1819 reserved inputs take
    // 26 + 36 * 1819 = 65510 bytes and pass, while one more gives 65546 and is refused. An output
    // costs 44 bytes in form 1 and 45 in form 2, so 1455 of them fit only in form 1: 26 + 36 + 4 +
    // 44 * 1455 = 64086.
    const std::vector<Case> cases = {
        {"valid", Form::Classified, [](State&) {}, ""},
        {"no tip", Form::Classified, [](State& s) { s.height = -1; }, "invalid mempool state tip"},
        {"no tip is no matter without the tip part", Form::Outputs, [](State& s) { s.height = -1; }, ""},
        {"tip hash of 63 digits", Form::Classified, [](State& s) { s.tipHash.pop_back(); },
         "invalid mempool state tip"},
        {"tip hash not hex", Form::Classified, [](State& s) { s.tipHash[5] = 'x'; }, "invalid mempool state tip"},
        {"reserved id of 31 bytes", Form::Plain, [](State& s) { s.spentOutpoints[0].txid.resize(62); },
         "invalid reserved mempool input"},
        {"reserved index -1", Form::Plain, [](State& s) { s.spentOutpoints[0].outputIndex = -1; },
         "invalid reserved mempool input"},
        {"pending amount 0", Form::Outputs, [](State& s) { s.unconfirmedOutputs[1].amount = 0; },
         "invalid pending mempool output"},
        {"pending index 2^31", Form::Classified, [](State& s) { s.unconfirmedOutputs[0].outputIndex = 2147483648u; },
         "invalid pending mempool output"},
        {"pending index 2^31 - 1", Form::Outputs, [](State& s) { s.unconfirmedOutputs[0].outputIndex = 2147483647u; },
         ""},
        {"pending id not hex", Form::Outputs, [](State& s) { s.unconfirmedOutputs[0].txid[0] = 'z'; },
         "invalid pending mempool output"},
        {"pending outputs the plain form leaves out", Form::Plain,
         [](State& s) { s.unconfirmedOutputs[0].amount = 0; }, ""},
        // 6 + 16 + 4 + 36 r bytes
        {"1819 reserved inputs: 65510 bytes", Form::Plain, reserved(1819), ""},
        {"1820 reserved inputs", Form::Plain, reserved(1820), "mempool address state exceeds transport limit"},
        // + 36 + 4 + 45 p bytes in form 2, + 4 + 44 p in form 1
        {"1454 classified outputs: 65530 bytes", Form::Classified, pending(1454), ""},
        {"1455 classified outputs", Form::Classified, pending(1455), "mempool address state exceeds transport limit"},
        {"1455 outputs without flags fit", Form::Outputs, pending(1455), ""},
        {"1489 outputs without flags", Form::Outputs, pending(1489), "mempool address state exceeds transport limit"},
        {"outputs the plain form leaves out do not count", Form::Plain, pending(100000), ""},
        {"an invalid entry in a view above the cap is not looked at", Form::Plain,
         [](State& s) {
             // 2000 inputs would take 26 + 36 * 2000 = 72026 bytes. The bad index in the first
             // entry would give a different error if entries were checked first, so the expected
             // text proves that the count is judged before any entry is read.
             s.spentOutpoints.resize(2000, s.spentOutpoints[0]);
             s.spentOutpoints[0].outputIndex = -1;
         },
         "mempool address state exceeds transport limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh view for each case, since spoil changes it in place.
        State state = validState();
        c.spoil(state);
        std::string encoded;
        // Building and encoding run inside the same call, so an error from either step is
        // compared. An accepted view must give the empty text.
        EXPECT_EQ(orvane::test::errorOf([&] { encoded = wire::encodeMempoolState(c.form, buildMempoolStateAnswer(state, c.form)); }),
                  c.error);
        // Only a view that was accepted has bytes to measure; after a refusal encoded is still
        // empty and the check would say nothing.
        if (*c.error == '\0') {
            EXPECT_LE(encoded.size(), wire::kMaxMempoolStateBytes);
        }
    }
}

// ---- The service on a real mempool --------------------------------------------------------

// Coinbases paying identity 0, long enough for the coinbases of blocks 1 and 2 to mature.
const orvane::testkit::ChainBuilder& maturedChain() {
    // Built on first use and then shared by the tests, which only read it. Each test opens its own
    // node on these blocks, so a pending transaction of one test is not in the chain another
    // starts from.
    static const orvane::testkit::ChainBuilder chain = [] {
        orvane::testkit::ChainBuilder built({.minerAddress = orvane::testkit::addressOf(0), .spacing = 300, .tag = ""});
        built.addBlocks(Block::COINBASE_MATURITY + 3);
        return built;
    }();
    return chain;
}

// Puts a node on the matured chain before each test, fills its mempool through spendCoinbase and
// reads the served view back through ask.
class MempoolServiceTest : public ServingTest {
protected:
    void SetUp() override { openOn(maturedChain().blocks()); }

    // Identity 0 spends the coinbase of block `height` in one transaction paying `outputs`
    // plus its change of everything but `fee`; the transaction is admitted to the mempool.
    Transaction spendCoinbase(int height, std::vector<TransactionOutput> outputs, int64_t fee) {
        // The coin's amount comes from the chain's unspent set, and at() throws if that coinbase
        // output is not there. Each height can therefore be spent once per test, and the caller
        // must keep the outputs plus fee below the coinbase amount, as the change is not checked
        // here.
        const orvane::testkit::ChainBuilder& chain = maturedChain();
        const Transaction& coinbase = chain.blocks().at(static_cast<size_t>(height)).transactions.front();
        const UTXOPointer outpoint{coinbase.id, 0};
        const orvane::testkit::Coin coin{outpoint, chain.utxoSet().at(outpoint), &orvane::testkit::fixtureWallet(0)};
        int64_t change = coin.info.amount - fee;
        for (const TransactionOutput& output : outputs) change -= output.amount;
        // The change goes last, so its index equals the number of outputs passed in: with one
        // payment it is output 1, which the byte-for-byte test relies on.
        outputs.emplace_back(change, orvane::testkit::addressOf(0));
        const Transaction tx = orvane::testkit::signSpend(
            {.coins = {coin}, .outputs = outputs, .timestamp = chain.tip().timestamp, .message = "light"});
        (void)linesOf([&] { EXPECT_TRUE(node->addPendingTransaction(tx, false)); });
        return tx;
    }

    // The answer's payload and the handler's lines; "" when nothing was sent.
    std::string ask(const std::string& payload, Lines& lines) {
        // The handler is called directly, without a handshake or a listener, and its frame is then
        // read from the other end of the connection. lines is overwritten by each call.
        lines = linesOf([&] { net->handleGetMempoolAddressState(fd(), kKey, "192.0.2.7", payload); });
        // A handler that logged nothing is given only a short wait for a frame. One that logged
        // may have sent an answer or refused it, so a refusal costs the full two seconds before it
        // counts as no answer.
        const auto reply = peer.readFrame(lines.empty() ? 100ms : 2s);
        if (!reply) return "";
        EXPECT_EQ(reply->type, toByte(MessageType::MEMPOOL_ADDRESS_STATE));
        return reply->payload;
    }
};

// The same transaction is seen from its spender, its payee and an address it does not touch. The
// spender's outgoing sum is the input less its change, that is payment plus fee, 1000000 + 2100000
// = 3100000, and the change is counted as incoming.
TEST_F(MempoolServiceTest, EachFormAnswersItsPartsByteForByte) {
    const std::string& alice = orvane::testkit::addressOf(0);
    const std::string& bob = orvane::testkit::addressOf(1);
    const std::string& carol = orvane::testkit::addressOf(2);
    const int64_t fee = 2100000;
    const Transaction payment = spendCoinbase(1, {{1000000, bob}}, fee);
    const int64_t change = payment.outputs.at(1).amount;
    // Block 1's coinbase is the input that payment spends, so it must be listed as the spender's
    // reserved input, with index 0.
    const std::string spentId = maturedChain().blocks()[1].transactions.front().id;
    // The tip part, found in form 2 alone: four bytes of height and the 32-byte hash, placed
    // between the head and the two sums.
    const std::string tip = be32(static_cast<uint32_t>(maturedChain().height())) + maturedChain().tip().hash;
    // The six bytes that begin an answer in every form.
    const std::string head = "4f4d41530001";
    // A count of zero, with no entries after it. The plain form has one such count for the
    // reserved inputs; forms 1 and 2 have a second for the pending outputs.
    const std::string none = "00000000";

    struct Case {
        const char* name;
        std::string payload;
        std::string answer;  // hex
        int reserved;  // the counts of the view in the line
        int pending;
    };
    // The plain form is asked for by the 40-character address alone, the others by one more byte.
    // For the spender the plain answer is 6 + 16 + 4 + 36 = 62 bytes.
    const std::vector<Case> cases = {
        {"spender, plain", alice, head + be64(1000000 + fee) + be64(change) + be32(1) + spentId + be32(0), 1, 1},
        {"spender, form 1", alice + '\x01',
         head + be64(1000000 + fee) + be64(change) + be32(1) + spentId + be32(0) + be32(1) + payment.id + be32(1) +
             be64(change),
         1, 1},
        {"spender, form 2: its change flagged 2", alice + '\x02',
         head + tip + be64(1000000 + fee) + be64(change) + be32(1) + spentId + be32(0) + be32(1) + payment.id +
             be32(1) + be64(change) + "02",
         1, 1},
        {"payee, plain", bob, head + be64(0) + be64(1000000) + none, 0, 1},
        {"payee, form 2: a payment flagged 0", bob + '\x02',
         head + tip + be64(0) + be64(1000000) + none + be32(1) + payment.id + be32(0) + be64(1000000) + "00",
         0, 1},
        {"untouched address, form 1", carol + '\x01', head + be64(0) + be64(0) + none + none, 0, 0},
        {"untouched address, form 2", carol + '\x02', head + tip + be64(0) + be64(0) + none + none, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines lines;
        EXPECT_EQ(ask(c.payload, lines), hexBytes(c.answer));
        // The line counts what the view holds, not what was sent: the plain form reports one
        // pending output although its answer lists none.
        EXPECT_EQ(lines, Lines{"[MEMPOOL API] Sent address-scoped state with " + std::to_string(c.reserved) +
                               " reserved inputs and " + std::to_string(c.pending) + " classified pending outputs to " +
                               kKey});
    }
}

TEST_F(MempoolServiceTest, AnAnswerAboveTheFrameCapIsRefusedForItsOwnForm) {
    // 1470 payments to one address: 64710 bytes in form 1, 66246 with the tip and flags of form 2.
    const std::string& bob = orvane::testkit::addressOf(1);
    // The payments are split over two coinbases, 999 + 471 = 1470. The change of both goes to
    // identity 0, so the payee's view holds the payments alone and no reserved input.
    const int64_t fee = 20000000;
    (void)spendCoinbase(1, std::vector<TransactionOutput>(999, {Block::MIN_OUTPUT_DUST, bob}), fee);
    (void)spendCoinbase(2, std::vector<TransactionOutput>(471, {Block::MIN_OUTPUT_DUST, bob}), fee);

    Lines lines;
    // The tip and one flag byte per output push form 2 over the cap. The refusal is logged and no
    // frame is sent, not even a shortened one.
    EXPECT_EQ(ask(bob + '\x02', lines), "");
    EXPECT_EQ(lines, Lines{"[ERROR MEMPOOL API] mempool address state exceeds transport limit"});

    // The same mempool asked in form 1 still gets its answer, 26 + 4 + 44 * 1470 = 64710 bytes, so
    // the size is judged for the form asked for and the earlier refusal leaves nothing behind.
    const std::string answer = ask(bob + '\x01', lines);
    EXPECT_EQ(answer.size(), 64710u);
    EXPECT_EQ(lines, Lines{"[MEMPOOL API] Sent address-scoped state with 0 reserved inputs and 1470 classified "
                           "pending outputs to " + kKey});
    // The plain form needs only 26 bytes however many payments are pending, as they show up just
    // in the incoming sum.
    EXPECT_EQ(ask(bob, lines), hexBytes("4f4d41530001" + be64(0) + be64(1470 * Block::MIN_OUTPUT_DUST) + "00000000"));
}

// Calls the handler directly on a short chain, since these requests are turned away on their shape
// alone.
TEST_F(ServingTest, MalformedRequestsEarnAStrikeAndNoAnswer) {
    open(1);
    const std::string address(40, 'a');
    struct Case {
        const char* name;
        std::string payload;
    };
    // A valid request is 40 lower-case hex digits, or those and a form byte of 1 or 2. Form byte 0
    // is refused because the plain form is asked for by leaving the byte out; it is built with a
    // length because a "\0" literal would append nothing.
    const std::vector<Case> cases = {
        {"an upper-case digit", "A" + address.substr(1)},
        {"form byte 3", address + '\x03'},
        {"form byte 0", address + std::string(1, '\0')},
        {"the form as a digit", address + "1"},
        {"39 characters", address.substr(1)},
        {"42 bytes", address + "\x01\x01"},
        {"not hex", address.substr(1) + "g"},
        {"empty", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // An IP of its own for each case, so that every one is a first strike.
        const std::string ip = "198.51.100." + std::to_string(i + 1);
        EXPECT_EQ(linesOf([&] { net->handleGetMempoolAddressState(fd(), kKey, ip, cases[i].payload); }),
                  Lines{"[STRIKE] " + ip + " now has 1/3 strikes. Reason: " + kMalformedReason});
        // The strike is the handler's whole reaction: the peer gets no error frame.
        EXPECT_TRUE(silent());
    }
}

// ---- Strikes to the ban, over the listener -----------------------------------------------

using MempoolStrikeTest = orvane::test::ListeningNodeTest;

// Goes through a real connection so that the strikes, the ban, the closing of the socket and the
// refusal at the next accept are seen in the order a client meets them.
TEST_F(MempoolStrikeTest, TheThirdMalformedRequestBansAndDisconnectsAndTheNextConnectionIsRefused) {
    (void)startListening();
    const std::string address(40, 'a');
    std::string log = stderrOf([&] {
        // The socket is declared before the RawPeer that uses its descriptor, so it is closed
        // after it. A failed ASSERT in here leaves only this lambda; the checks on the log still
        // run.
        const orvane::test::OwnedSocket client = connectFrom("127.0.0.5");
        const orvane::test::RawPeer peer(client.fd());
        peer.sendFrame(toByte(MessageType::HELLO), orvane::test::goodHandshakeText());
        const auto ack = peer.readFrame(5s);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->type, toByte(MessageType::HELLO_ACK));
        // The node may send peer lists of its own between answers. This returns the first frame of
        // another type, or nothing once a read gives no frame within five seconds.
        const auto skipPeerList = [&] {
            for (auto frame = peer.readFrame(5s); frame; frame = peer.readFrame(5s)) {
                if (frame->type != toByte(MessageType::PEER_LIST)) return frame;
            }
            return std::optional<orvane::test::ReceivedFrame>();
        };

        // Two strikes leave the connection serving.
        peer.sendFrame(toByte(MessageType::GET_MEMPOOL_ADDRESS_STATE), "A" + address.substr(1));
        peer.sendFrame(toByte(MessageType::GET_MEMPOOL_ADDRESS_STATE), address + '\x03');
        // A well-formed request sent behind the two bad ones on the same connection. Its answer
        // shows that both were handled and that neither closed the connection.
        peer.sendFrame(toByte(MessageType::GET_MEMPOOL_ADDRESS_STATE), address);
        const auto answer = skipPeerList();
        ASSERT_TRUE(answer) << "the connection still serves after two strikes";
        EXPECT_EQ(answer->type, toByte(MessageType::MEMPOOL_ADDRESS_STATE));
        EXPECT_FALSE(chain->isBanned("127.0.0.5"));

        // One character short, which makes the third strike for this IP. The strikes add up over
        // different kinds of malformed request.
        peer.sendFrame(toByte(MessageType::GET_MEMPOOL_ADDRESS_STATE), address.substr(1));
        EXPECT_TRUE(peer.sawClose(5s)) << "the third strike bans and the connection ends";
        EXPECT_TRUE(chain->isBanned("127.0.0.5"));
        // The client can see the close before the node has dropped the peer from its register, so
        // the count is polled.
        EXPECT_TRUE(eventually([&] { return registeredCount() == 0; }));

        // A new socket from the same IP is closed without having sent a byte, so the ban is
        // applied before any handshake.
        const orvane::test::OwnedSocket again = connectFrom("127.0.0.5");
        EXPECT_TRUE(orvane::test::RawPeer(again.fd()).sawClose(5s));
        EXPECT_EQ(registeredCount(), 0u);
    });
    // The log also holds the lines of the handshake and of the served request, so each expected
    // line is searched for within it and the whole log is shown on a miss.
    EXPECT_NE(log.find("[STRIKE] 127.0.0.5 now has 3/3 strikes. Reason: " + kMalformedReason + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[BAN] IP banned: 127.0.0.5 | Severity: MEDIUM | Duration: 24h | Reason: Accumulated 3 strikes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(": banned IP.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN Network] Rejected banned peer 127.0.0.5\n"), std::string::npos) << log;
}

}  // namespace
