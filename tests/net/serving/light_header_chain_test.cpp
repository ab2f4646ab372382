// The light client's header-chain proof against a peer played by hand on
// the node's port: every refusal of a downloaded header, answers shorter
// than asked continuing on new connections, the anchor at block 0, the local
// chain answering alone, and a malformed anchor costing only the proof.
// Chains are mined under the proof-of-work seam; a header altered for a case
// is mined again and the blocks after it are re-linked on top, so that only
// the alteration can make the check fail.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "chain/ChainStore.h"
#include "chain/forks/CumulativeWork.h"
#include "chain/validation/Difficulty.h"
#include "net/wire/LightClientWire.h"
#include "net/wire/MessageType.h"
#include "net/OrvaneNode.h"
#include "support/StderrCapture.h"
#include "support/light_header_chains.h"
#include "support/scripted_acceptor.h"
#include "support/serving_fixture.h"
#include "support/test_data.h"
#include "testkit/ClockSeam.h"
#include "testkit/RetargetRule.h"
#include "testkit/StoredChain.h"

namespace {

namespace wire = orvane::net;
using orvane::test::RawPeer;
using orvane::test::ScriptedAcceptor;
using std::chrono::milliseconds;

// Limits both waits of the scripted peer, for the request frame and for the node's close, so that
// a node that sends nothing ends serve() instead of holding it.
constexpr milliseconds kWithin{3000};
const std::string kPeer = "127.0.0.1:40123";

// Turns a request into a pair, which gtest can compare with std::make_pair and print on failure.
std::pair<int32_t, uint32_t> asPair(const wire::HeadersRequest& request) { return {request.start, request.count}; }

// With `above` set the block ends up with a hash over its target, for the case that needs one. The
// hash covers the header fields, so this has to come after the last change to them.
void mine(Block& block, bool above = false) { orvane::test::mineUnderSeam(block, above); }

// A peer that answers each GET_HEADERS with what `answer` gives for its
// start and count, and records the requests.
class HeaderPeer {
public:
    using Answer = std::function<std::string(int32_t start, uint32_t count)>;

    explicit HeaderPeer(Answer answer)
        : answer_(std::move(answer)), acceptor_([this](const RawPeer& peer) { serve(peer); }) {}

    // Serves the headers of `chain` that are asked for, at most `perAnswer`.
    static Answer serving(const std::vector<Block>& chain, uint32_t perAnswer = 512) {
        // The chain is captured by value, so a caller may pass a temporary, as the genesis test
        // does with `{genesis}`.
        return [chain, perAnswer](int32_t start, uint32_t count) {
            // `start` is a height used directly as an index, so `chain` has to begin at block 0.
            // The cap makes an answer shorter than asked: 5 headers wanted from height 4 with
            // `perAnswer` 2 gives heights 4 and 5.
            return orvane::test::headersPayload(chain, static_cast<size_t>(start), std::min(count, perAnswer));
        };
    }

    [[nodiscard]] int port() const noexcept { return acceptor_.port(); }
    // Counts accepted connections whether or not a request was read from them, so 0 shows that the
    // node never dialled.
    [[nodiscard]] int connections() const noexcept { return acceptor_.accepted(); }
    // Returns a copy taken under the lock, since the test thread may read while serve() appends.
    [[nodiscard]] std::vector<wire::HeadersRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Handles one request per connection: after its answer it reads no further frame and waits for
    // the node to close. A node that still lacks headers therefore has to connect again, which is
    // what makes connections() and requests() comparable.
    void serve(const RawPeer& peer) {
        orvane::test::acceptHandshake(peer);
        const auto frame = peer.readFrame(kWithin);
        // Any other frame, or none in time, ends the connection without an entry in requests().
        if (!frame || frame->type != toByte(MessageType::GET_HEADERS)) return;
        const auto request = wire::parseHeadersRequest(frame->payload);
        if (!request) return;
        {
            std::lock_guard lock(mutex_);
            // Recorded before the answer is sent, so once the node has received its headers the
            // request is already visible to the test.
            requests_.push_back(*request);
        }
        peer.sendFrame(toByte(MessageType::HEADERS), answer_(request->start, request->count));
        (void)peer.sawClose(kWithin);
    }

    // Called from serve() outside the lock. The lambdas in the case tables capture locals of the
    // test by reference, so those have to outlive the peer.
    Answer answer_;
    mutable std::mutex mutex_;
    std::vector<wire::HeadersRequest> requests_;  // mutex_
    ScriptedAcceptor acceptor_;                   // last: its thread starts once the rest exists
};

class LightHeaderChainTest : public ::testing::Test {
protected:
    // The members alone would be destroyed in the right order too; calling close() keeps what the
    // shutdown prints out of the test output, also after a failed ASSERT.
    ~LightHeaderChainTest() override { close(); }

    // Closes the node, quietly; a table case opens the next one.
    void close() {
        const orvane::test::StderrCapture quiet;
        // The network node was built on a reference to *node, so it goes first. Both resets do
        // nothing on a null pointer, which lets a test call close() before the destructor does.
        net.reset();
        node.reset();
    }

    // The light client's chain state on `local` (genesis first; empty for
    // none) with its network node on `port`.
    void open(const std::vector<Block>& local, int port) {
        // Table cases share this one directory. LevelDB lets a database be opened once at a time,
        // so the previous case's node must be closed before the next open().
        const std::string path = (home.path() / "orvane").string();
        if (!local.empty()) {
            std::filesystem::create_directories(path);
            std::string error;
            // The store lives only in this block: its handle is gone, and with it LevelDB's lock,
            // before Node opens the same path below.
            std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
            ASSERT_TRUE(store) << error;
            orvane::testkit::writeActiveChain(*store, local);
        }
        const orvane::test::StderrCapture quiet;
        node = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED);
        // `port` is the scripted peer's port. The node dials peers on its own port number, so its
        // header requests arrive at the acceptor and not at the port written in kPeer.
        net = std::make_unique<OrvaneNode>(port, *node, OrvaneNode::FULL_NODE);
    }

    // Runs one proof and leaves its stderr text in `log`, replacing that of the call before.
    // Callers preset `work` to "stale" to see whether the proof really writes or clears it.
    bool verify(int height, const Block& anchor, std::string* work = nullptr) {
        const orvane::test::StderrCapture capture;
        const bool verified = net->verifyHeaderChainForLightWallet(kPeer, height, anchor, work);
        log = capture.text();
        return verified;
    }

    // `size` counts blocks, genesis included, so a prefix that ends at height h needs h + 1. It
    // must not exceed the length of the chain.
    static std::vector<Block> prefix(const std::vector<Block>& chain, size_t size) {
        return {chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(size)};
    }

    // Declared first and so destroyed last: the directory outlasts the node and the store in it.
    orvane::test::TemporaryHome home;
    std::unique_ptr<Node> node;
    std::unique_ptr<OrvaneNode> net;
    std::string log;
};

// The chain the peer serves: genesis and 9 blocks; the light client holds
// blocks 0 to 3 and is offered block 8.
const std::vector<Block>& servedChain() { return orvane::test::sharedChain(9).blocks(); }
// A count, not a height: 4 blocks are heights 0 to 3, so the first header to download is 4.
constexpr size_t kLocalSize = 4;
constexpr int kAnchorHeight = 8;
// A wall clock well after every block the tests mine.
constexpr int64_t kClockAfterChain = ChainIdentity::GENESIS_TIMESTAMP + 400 * 86400;

TEST_F(LightHeaderChainTest, AcceptsTheServedChainAndReportsItsWork) {
    const std::vector<Block> chain = prefix(servedChain(), kAnchorHeight + 1);
    HeaderPeer peer(HeaderPeer::serving(chain));
    open(prefix(chain, kLocalSize), peer.port());
    const orvane::testkit::ScopedChainTime clock(kClockAfterChain);
    std::string work = "stale";
    EXPECT_TRUE(verify(kAnchorHeight, chain[kAnchorHeight], &work)) << log;
    // The reported work covers the whole chain from genesis, the locally held blocks included, and
    // not just the five downloaded headers.
    EXPECT_EQ(work, CumulativeWork::toDecimal(CumulativeWork::chainWork(chain)));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].start, 4);
    // Heights 4 to 8, both included: 8 - 4 + 1 = 5.
    EXPECT_EQ(peer.requests()[0].count, 5u);
}

TEST_F(LightHeaderChainTest, EachRefusedHeaderFailsTheProof) {
    const std::vector<Block>& base = servedChain();
    const std::vector<Block> chain = prefix(base, kAnchorHeight + 1);
    const auto honest = HeaderPeer::serving(chain);
    // Changing one block changes the hashes of those after it, so an altered chain ends in a
    // different block 8. The loop below takes the anchor from the served chain for that reason.
    const auto relinked = [&](int height, const std::function<void(Block&)>& alter) {
        return orvane::test::alteredChain(chain, height, alter);
    };
    // Height 4 is the first header checked, so its median is taken over the local blocks alone.
    // The pair of cases built on it fixes the boundary: equal to the median is refused, one second
    // more is accepted.
    const int64_t medianOfLocal = chain[2].timestamp;  // of heights 0..3, sorted, element 2

    struct Case {
        const char* name;
        std::vector<Block> served;          // empty: `answer` gives the payload
        HeaderPeer::Answer answer;
        bool expected = false;
        int64_t now = 0;                    // the wall clock, when the case sets one
    };
    const std::vector<Case> cases = {
        {"no headers", {}, [](int32_t, uint32_t) { return wire::encodeHeaders({}); }},
        {"one more than asked", {}, [&](int32_t start, uint32_t count) { return orvane::test::headersPayload(base, start, count + 1); }},
        {"version 2", {},
         [&](int32_t start, uint32_t count) {
             std::string payload = honest(start, count);
             // Changes this one byte and leaves the entries as they were, so nothing else in the
             // payload can cause the refusal.
             payload[5] = 2;
             return payload;
         }},
        {"a byte after the last entry", {}, [&](int32_t start, uint32_t count) { return honest(start, count) + '\0'; }},
        {"the last entry cut short", {},
         [&](int32_t start, uint32_t count) {
             std::string payload = honest(start, count);
             payload.pop_back();
             return payload;
         }},
        {"a broken link", relinked(6, [&](Block& b) { b.previousHash = chain[4].hash; mine(b); }), {}},
        {"a timestamp equal to the median time past",
         relinked(4, [&](Block& b) { b.timestamp = medianOfLocal; mine(b); }), {}},
        {"a timestamp one second after the median time past",
         relinked(4, [&](Block& b) { b.timestamp = medianOfLocal + 1; mine(b); }), {}, true},
        {"a timestamp 7201 s ahead of the clock", chain, {}, false, chain[kAnchorHeight].timestamp - 7201},
        {"a timestamp 7200 s ahead of the clock", chain, {}, true, chain[kAnchorHeight].timestamp - 7200},
        {"a dataset size the bits do not give", relinked(5, [&](Block& b) { b.vramMB += 1; mine(b); }), {}},
        {"walk steps the bits do not give", relinked(5, [&](Block& b) { b.ramWalkSteps += 1; mine(b); }), {}},
        {"bits other than the parent's between retargets",
         relinked(5, [&](Block& b) { b.bits = 0x1e00fffe; mine(b); }), {}},
        {"a hash above the target", relinked(6, [&](Block& b) { mine(b, true); }), {}},
        {"a hash field that is not the recomputed hash",
         relinked(6, [&](Block& b) { b.hash = std::string(63, '0') + "1"; }), {}},
        {"a header at another height", relinked(5, [&](Block& b) { b.index = 6; mine(b); }), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases that spoil the payload itself have no chain of their own; they offer the
        // honest block 8 as the anchor, so a proof that overlooked the damage would succeed and
        // fail the test.
        const std::vector<Block>& served = c.served.empty() ? chain : c.served;
        HeaderPeer peer(c.served.empty() && c.answer ? c.answer : HeaderPeer::serving(served));
        open(prefix(chain, kLocalSize), peer.port());
        // The clock cases set the time relative to block 8. At its timestamp minus 7200 the header
        // is exactly 7200 s ahead and passes; one second earlier it is 7201 s ahead and is
        // refused.
        const orvane::testkit::ScopedChainTime clock(c.now != 0 ? c.now : kClockAfterChain);
        std::string work = "stale";
        EXPECT_EQ(verify(kAnchorHeight, served[kAnchorHeight], &work), c.expected) << log;
        // A refused proof has to clear the preset text, so that a caller cannot take an old value
        // for the work of this chain.
        EXPECT_EQ(work.empty(), !c.expected);
        // Closes the node while the peer it talks to still exists, and frees the database for the
        // next case.
        close();
    }
}

TEST_F(LightHeaderChainTest, TheAnchorMustBeTheLastHeaderChecked) {
    const std::vector<Block> chain = prefix(servedChain(), kAnchorHeight + 1);
    const struct {
        const char* name;
        std::function<void(Block&)> alter;
    } cases[] = {
        {"another state root", [](Block& b) { b.stateRoot = std::string(64, 'e'); }},
        {"another nonce", [](Block& b) { b.nonce += 1; }},
        {"another hash", [](Block& b) { b.hash = std::string(64, '0'); }},
        {"another Merkle root", [](Block& b) { b.merkleRoot = std::string(64, 'e'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer serves the unaltered chain throughout, so its headers pass and the comparison
        // of block 8 with the offered anchor is left as the reason to refuse.
        HeaderPeer peer(HeaderPeer::serving(chain));
        open(prefix(chain, kLocalSize), peer.port());
        const orvane::testkit::ScopedChainTime clock(kClockAfterChain);
        Block anchor = chain[kAnchorHeight];
        c.alter(anchor);
        std::string work = "stale";
        EXPECT_FALSE(verify(kAnchorHeight, anchor, &work)) << log;
        EXPECT_TRUE(work.empty());
        close();
    }
}

TEST_F(LightHeaderChainTest, FewerHeadersThanAskedContinueOnANewConnection) {
    const std::vector<Block> chain = prefix(servedChain(), kAnchorHeight + 1);
    // Two headers per answer split heights 4 to 8 into 4-5, 6-7 and 8. The requests shrink
    // accordingly: 5 from 4, 3 from 6 and 1 from 8.
    HeaderPeer peer(HeaderPeer::serving(chain, 2));
    open(prefix(chain, kLocalSize), peer.port());
    const orvane::testkit::ScopedChainTime clock(kClockAfterChain);
    std::string work;
    EXPECT_TRUE(verify(kAnchorHeight, chain[kAnchorHeight], &work)) << log;
    // The same total as with a single answer: work carries over from one connection to the next.
    EXPECT_EQ(work, CumulativeWork::toDecimal(CumulativeWork::chainWork(chain)));
    const std::vector<wire::HeadersRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(asPair(requests[0]), std::make_pair(4, 5u));
    EXPECT_EQ(asPair(requests[1]), std::make_pair(6, 3u));
    EXPECT_EQ(asPair(requests[2]), std::make_pair(8, 1u));
    EXPECT_EQ(peer.connections(), 3);
}

TEST_F(LightHeaderChainTest, AnchorAtBlockZeroOnAnEmptyChainIsTheBuiltInGenesis) {
    const Block genesis = servedChain()[0];
    HeaderPeer peer(HeaderPeer::serving({genesis}));
    // Without a stored chain there is no local block to start from, so the download begins at
    // height 0 and the genesis header itself is requested.
    open({}, peer.port());
    const orvane::testkit::ScopedChainTime clock(kClockAfterChain);
    std::string work;
    EXPECT_TRUE(verify(0, genesis, &work)) << log;
    EXPECT_EQ(work, CumulativeWork::toDecimal(CumulativeWork::blockWork(genesis)));
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(asPair(peer.requests()[0]), std::make_pair(0, 1u));
}

TEST_F(LightHeaderChainTest, AHeightZeroHeaderOtherThanTheGenesisIsRefused) {
    Block other = servedChain()[0];
    other.nonce += 1;  // checked against the built-in block before any proof of work
    HeaderPeer peer(HeaderPeer::serving({other}));
    open({}, peer.port());
    const orvane::testkit::ScopedChainTime clock(kClockAfterChain);
    // The altered block is both served and offered as the anchor, so the two agree and the refusal
    // cannot come from a mismatch between them.
    EXPECT_FALSE(verify(0, other)) << log;
    // The header was downloaded once and refused; the node did not ask again.
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(LightHeaderChainTest, TheLocalChainAnswersForHeightsItHolds) {
    const std::vector<Block> chain = prefix(servedChain(), kLocalSize);
    HeaderPeer peer(HeaderPeer::serving(chain));
    open(chain, peer.port());
    std::string work = "stale";
    EXPECT_TRUE(verify(3, chain[3], &work));
    // A proof answered from the local chain succeeds but reports no work, so a true result does
    // not imply that `work` is filled.
    EXPECT_TRUE(work.empty());
    EXPECT_TRUE(verify(1, chain[1], &work));
    EXPECT_FALSE(verify(2, chain[1], &work));  // height and index differ
    Block other = chain[3];
    other.hash = std::string(64, 'f');
    // A different block at a height the node holds is refused outright; the peer gets no chance to
    // argue for it.
    EXPECT_FALSE(verify(3, other, &work));
    EXPECT_FALSE(verify(-1, chain[0], &work));
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(LightHeaderChainTest, AMalformedAnchorCostsOnlyTheProof) {
    const std::vector<Block> chain = prefix(servedChain(), kAnchorHeight + 1);
    HeaderPeer peer(HeaderPeer::serving(chain));
    open(prefix(chain, kLocalSize), peer.port());
    const orvane::testkit::ScopedChainTime clock(kClockAfterChain);
    Block anchor = chain[kAnchorHeight];
    anchor.merkleRoot = "not hex";  // its proof-of-work header cannot be built
    std::string work = "stale";
    // The call returns false like any other failed proof; an exception escaping from it would fail
    // the test here.
    EXPECT_FALSE(verify(kAnchorHeight, anchor, &work));
    EXPECT_TRUE(work.empty());
    EXPECT_NE(log.find("[LIGHT WALLET] Header chain check of " + kPeer + " stopped: "), std::string::npos) << log;
}

// ---- A chain across two retargets --------------------------------------------------

constexpr int kLongChain = 4100;

// A failure in a chain of thousands of headers shows at the end of the log, so the last 2000
// characters are enough for the message.
std::string tailOf(const std::string& log) { return log.size() > 2000 ? log.substr(log.size() - 2000) : log; }

TEST_F(LightHeaderChainTest, A4100HeaderChainRetargetsAt2016And4032) {
    const std::vector<Block>& chain = orvane::test::seamHeaderChain(kLongChain);
    // The kit's own retarget rule moved the bits at both heights.
    ASSERT_NE(chain[2016].bits, chain[2015].bits);
    // Had the bits stayed the same at these heights, a check that ignored retargets would pass too
    // and the test would prove nothing.
    ASSERT_NE(chain[4032].bits, chain[4031].bits);
    HeaderPeer peer(HeaderPeer::serving(chain));
    open(prefix(chain, 1), peer.port());
    const orvane::testkit::ScopedChainTime clock(kClockAfterChain);
    std::string work;
    EXPECT_TRUE(verify(kLongChain, chain[kLongChain], &work)) << tailOf(log);
    EXPECT_EQ(work, CumulativeWork::toDecimal(CumulativeWork::chainWork(chain)));
    const std::vector<wire::HeadersRequest> requests = peer.requests();
    ASSERT_EQ(requests.size(), 9u);  // 8 x 512 and 4
    // With only genesis stored the download starts at 1. Eight answers of 512 cover heights 1 to
    // 4096, which leaves 4097 to 4100.
    EXPECT_EQ(asPair(requests[8]), std::make_pair(4097, 4u));
}

TEST_F(LightHeaderChainTest, RetargetBitsMeasuredOverAnyOtherSpanAreRefused) {
    const std::vector<Block>& chain = orvane::test::seamHeaderChain(kLongChain);
    const auto median = [&](int h) { return orvane::testkit::medianTimePast(chain, h); };
    const int64_t genesisTime = ChainIdentity::GENESIS_TIMESTAMP;
    // The bits a retarget at `height` yields for a measured time span, starting from the parent's
    // bits.
    const auto bitsOver = [&](int height, int64_t span) {
        return Difficulty::retarget(chain[height - 1].bits, span).bits;
    };
    // These two lines state the right spans: the first retarget runs from the genesis time to the
    // median at 2015, the second from the median at 2016 to the median at 4031. The table then
    // varies one end of a span or drops the retarget.
    ASSERT_EQ(bitsOver(2016, median(2015) - genesisTime), chain[2016].bits);
    ASSERT_EQ(bitsOver(4032, median(4031) - median(2016)), chain[4032].bits);
    const struct {
        const char* name;
        int height;
        uint32_t bits;
    } cases[] = {
        {"2016 keeps the parent's bits", 2016, chain[2015].bits},
        {"2016 from the genesis time to the last timestamp", 2016, bitsOver(2016, chain[2015].timestamp - genesisTime)},
        {"2016 one mantissa step easier", 2016, chain[2016].bits + 1},
        {"4032 keeps the parent's bits", 4032, chain[4031].bits},
        {"4032 from the median of 2015", 4032, bitsOver(4032, median(4031) - median(2015))},
        {"4032 from the genesis time", 4032, bitsOver(4032, median(4031) - genesisTime)},
        {"4032 from the timestamp of 2016", 4032, bitsOver(4032, median(4031) - chain[2016].timestamp)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Close spans could round to the same bits. The block would then be the honest one, and
        // expecting a refusal would be wrong.
        ASSERT_NE(c.bits, chain[c.height].bits);
        std::vector<Block> served = prefix(chain, static_cast<size_t>(c.height) + 1);
        Block& last = served.back();
        last.bits = c.bits;
        // Dataset size and walk steps are derived again from the wrong bits; left as they were,
        // they would be refused for not matching and hide whether the retarget check works.
        last.vramMB = OrvanePoWOrV::ramBufferMiB(c.bits, Block::HARDCORE_POWORV_SCALING);
        last.ramWalkSteps = OrvanePoWOrV::ramWalkSteps(c.bits, Block::HARDCORE_POWORV_SCALING);
        // Mined after all three fields are set, so the hash is valid for the wrong bits. As the
        // last served header the block is also the anchor, and no later block needs linking again.
        mine(last);
        HeaderPeer peer(HeaderPeer::serving(served));
        open(prefix(chain, 1), peer.port());
        const orvane::testkit::ScopedChainTime clock(kClockAfterChain);
        EXPECT_FALSE(verify(c.height, last)) << tailOf(log);
        close();
    }
}

}  // namespace
