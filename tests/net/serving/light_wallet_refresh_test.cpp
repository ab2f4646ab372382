// The light-wallet refresh against scripted peers on the node's port: the
// answers it gives without the network, the 30 s throttle, one peer per IP
// and the quorum, the choice among candidates, confirmation of an installed
// state, and peers that lie about the anchor or the snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "net/OrvaneNode.h"
#include "support/light_wallet_node.h"
#include "support/node_access.h"
#include "support/scripted_peers.h"
#include "support/serving_fixture.h"
#include "support/virtual_net_clock.h"
#include "testkit/ChainBuilder.h"

namespace {

using orvane::test::LightWalletNode;
using orvane::test::PeerAnswers;
using orvane::test::ScriptedPeerSet;
using orvane::testkit::ChainBuilder;

constexpr int kAnchorHeight = 4;

// The peers' common chain: genesis and four blocks.
const ChainBuilder& chainA() { return orvane::test::sharedChain(kAnchorHeight); }

// Another chain of the same length and bits, so of equal work.
const ChainBuilder& chainB() {
    static const ChainBuilder chain = [] {
        ChainBuilder::Options options;
        options.tag = "other branch";
        ChainBuilder builder(options);
        builder.addBlocks(kAnchorHeight);
        return builder;
    }();
    return chain;
}

// The stored chain of the node under test: genesis and `blocks` blocks of chain A.
std::vector<Block> localChain(int blocks) {
    const std::vector<Block>& all = chainA().blocks();
    return {all.begin(), all.begin() + 1 + blocks};
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string readyLine(size_t agreeing, size_t asked) {
    return "[LIGHT WALLET] Wallet state ready at block #" + std::to_string(kAnchorHeight) + " (anchor agreement " +
           std::to_string(agreeing) + "/" + std::to_string(asked) + ").";
}

const std::string kNoQuorumLine = "[LIGHT WALLET] No peer quorum with a valid PoWOrV chain for block #" +
                                  std::to_string(kAnchorHeight) + "; refusing an unauthenticated balance.";

// Peers that close the connection on every request.
PeerAnswers silentPeer() { return {}; }

// ---- Answers without the network -----------------------------------------------------------

TEST(LightWalletRefresh, AnswersFromLocalStateWithoutAskingAnyPeer) {
    struct Case {
        const char* name;
        int localBlocks;
        bool installedAtFour;  // a usable light-wallet state at height 4
        bool busy;             // another refresh runs
        int height;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"a negative height", 0, false, false, -1, false},
        {"the local tip", 2, false, false, 2, true},
        {"below the local tip while busy", 2, false, true, 1, true},
        {"below a usable state", 0, true, false, 3, true},
        {"below a usable state while busy", 0, true, true, 3, true},
        {"above the tip while busy", 0, false, true, 3, false},
        {"at a usable state while busy", 0, true, true, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeerSet peers(1);
        peers.serve(0, orvane::test::honestPeer(chainA()));
        LightWalletNode node(peers.port(), localChain(c.localBlocks));
        node.connect(ScriptedPeerSet::ip(0), 41000);
        if (c.installedAtFour) node.installTipOf(chainA(), "7");
        node.net->lightWalletRefreshing = c.busy;

        std::vector<std::string> lines;
        EXPECT_EQ(node.refresh(c.height, lines), c.expected);
        EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
        EXPECT_EQ(node.net->lightWalletRefreshing.load(), c.busy) << "the flag belongs to the other refresh";
        EXPECT_FALSE(node.net->lastLightWalletRefresh.has_value()) << "the throttle was not reached";
        EXPECT_EQ(peers.peer(0).connections(), 0);
    }
}

// ---- The throttle ---------------------------------------------------------------------------

TEST(LightWalletRefresh, ThrottlesFromTheLastRefreshThatPassedNotFromRefusedOnes) {
    ScriptedPeerSet peers(1);
    peers.serve(0, silentPeer());
    LightWalletNode node(peers.port(), localChain(0));
    node.connect(ScriptedPeerSet::ip(0), 41000);
    orvane::test::VirtualNetClock clock;

    using std::chrono::milliseconds;
    struct Step {
        milliseconds after;  // since the step before
        bool proceeds;       // the peer is asked for the anchor
    };
    const std::vector<Step> steps = {
        {milliseconds(0), true},       // a node's first refresh
        {milliseconds(10000), false},  // 10 s later
        {milliseconds(19999), false},  // 29.999 s after the first
        {milliseconds(1), true},       // 30 s after the first
        {milliseconds(29999), false},  // 29.999 s after the second, 60 s after the first refused one
        {milliseconds(1), true},
    };
    size_t expectedAsks = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        clock.advance(steps[i].after);
        std::vector<std::string> lines;
        EXPECT_FALSE(node.refresh(kAnchorHeight, lines));
        if (steps[i].proceeds) ++expectedAsks;
        EXPECT_EQ(peers.peer(0).asked(MessageType::GET_BLOCK_BY_INDEX), expectedAsks);
        EXPECT_EQ(lines, steps[i].proceeds ? std::vector<std::string>{kNoQuorumLine} : std::vector<std::string>{});
        EXPECT_FALSE(node.net->lightWalletRefreshing.load());
    }
}

// ---- Peers, one per IP, and the quorum -------------------------------------------------------

TEST(LightWalletRefresh, AsksOneKeyPerIpAndNeedsTwoAgreeingPeersUnlessOnlyOneWasAsked) {
    struct Connection {
        size_t peer;
        int clientPort;
    };
    struct Case {
        const char* name;
        std::vector<bool> honest;  // per scripted peer; false: closes on every request
        std::vector<Connection> connections;
        std::vector<size_t> blockRequests;  // per scripted peer
        std::string line;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"one connected peer", {true}, {{0, 41000}}, {1}, readyLine(1, 1), true},
        {"three keys of one IP and one of another",
         {true, true},
         {{0, 41000}, {0, 41001}, {0, 41002}, {1, 42000}},
         {1, 1},
         readyLine(2, 2),
         true},
        {"one agreeing peer of two IPs", {true, false}, {{0, 41000}, {0, 41001}, {1, 42000}}, {1, 1}, kNoQuorumLine,
         false},
        {"three keys of one IP alone", {true}, {{0, 41000}, {0, 41001}, {0, 41002}}, {1}, readyLine(1, 1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeerSet peers(c.honest.size());
        for (size_t i = 0; i < c.honest.size(); ++i) {
            peers.serve(i, c.honest[i] ? orvane::test::honestPeer(chainA()) : silentPeer());
        }
        LightWalletNode node(peers.port(), localChain(0));
        for (const Connection& connection : c.connections) {
            node.connect(ScriptedPeerSet::ip(connection.peer), connection.clientPort);
        }
        std::vector<std::string> lines;
        EXPECT_EQ(node.refresh(kAnchorHeight, lines), c.installed);
        EXPECT_TRUE(contains(lines, c.line)) << ::testing::PrintToString(lines);
        for (size_t i = 0; i < c.blockRequests.size(); ++i) {
            EXPECT_EQ(peers.peer(i).asked(MessageType::GET_BLOCK_BY_INDEX), c.blockRequests[i]) << "peer " << i;
        }
        EXPECT_EQ(node.installedHash(), c.installed ? chainA().tip().hash : std::string());
    }
}

TEST(LightWalletRefresh, RefusesWithoutAVerifiedPeer) {
    ScriptedPeerSet peers(1);
    peers.serve(0, orvane::test::honestPeer(chainA()));
    LightWalletNode node(peers.port(), localChain(0));
    std::vector<std::string> lines;
    EXPECT_FALSE(node.refresh(kAnchorHeight, lines)) << "no connection at all";
    EXPECT_TRUE(lines.empty());

    node.net->lastLightWalletRefresh.reset();
    node.connect(ScriptedPeerSet::ip(0), 41000);
    orvane::test::unregisterTestConnection(*node.net, ScriptedPeerSet::ip(0) + ":41000");
    const std::string unverified = ScriptedPeerSet::ip(0) + ":41001";
    ASSERT_TRUE(orvane::test::registerTestConnection(*node.net, unverified, node.sockets.back().fd()));
    EXPECT_FALSE(node.refresh(kAnchorHeight, lines)) << "a connection whose handshake did not pass";
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(peers.peer(0).connections(), 0);
}

// ---- Choosing among candidates ---------------------------------------------------------------

TEST(LightWalletRefresh, ThreePeersOutweighTwoAtEqualWorkEvenWithTheLaterKey) {
    // The three-peer block must sort after the two-peer one, so that only
    // the peer count, not the key order, can make it win.
    const bool aFirst = chainA().tip().hash < chainB().tip().hash;
    const ChainBuilder& pair = aFirst ? chainA() : chainB();
    const ChainBuilder& triple = aFirst ? chainB() : chainA();

    ScriptedPeerSet peers(5);
    for (size_t i = 0; i < 5; ++i) peers.serve(i, orvane::test::honestPeer(i < 2 ? pair : triple));
    LightWalletNode node(peers.port(), localChain(0));
    for (size_t i = 0; i < 5; ++i) node.connect(ScriptedPeerSet::ip(i), 41000);

    std::vector<std::string> lines;
    EXPECT_TRUE(node.refresh(kAnchorHeight, lines));
    EXPECT_TRUE(contains(lines, readyLine(3, 5))) << ::testing::PrintToString(lines);
    EXPECT_EQ(node.installedHash(), triple.tip().hash);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(peers.peer(i).asked(MessageType::GET_UTXO_SNAPSHOT), 0u);
}

TEST(LightWalletRefresh, OutvotedLiarIsNeverAskedForItsChainOrSnapshot) {
    ScriptedPeerSet peers(3);
    peers.serve(0, orvane::test::honestPeer(chainA()));
    peers.serve(1, orvane::test::honestPeer(chainA()));
    peers.serve(2, orvane::test::honestPeer(chainB()));  // alone with its block
    LightWalletNode node(peers.port(), localChain(0));
    for (size_t i = 0; i < 3; ++i) node.connect(ScriptedPeerSet::ip(i), 41000);

    std::vector<std::string> lines;
    EXPECT_TRUE(node.refresh(kAnchorHeight, lines));
    EXPECT_TRUE(contains(lines, readyLine(2, 3))) << ::testing::PrintToString(lines);
    EXPECT_EQ(node.installedHash(), chainA().tip().hash);
    EXPECT_EQ(peers.peer(2).asked(MessageType::GET_BLOCK_BY_INDEX), 1u);
    EXPECT_EQ(peers.peer(2).asked(MessageType::GET_HEADERS), 0u);
    EXPECT_EQ(peers.peer(2).asked(MessageType::GET_UTXO_SNAPSHOT), 0u);
}

// ---- Anchors that cannot vote ----------------------------------------------------------------

TEST(LightWalletRefresh, AnAnchorThatCannotVoteCostsOnlyItsPeer) {
    const Block& tip = chainA().tip();
    const auto altered = [&tip](auto change) {
        Block block = tip;
        change(block);
        return block.toRawData();
    };
    struct Case {
        const char* name;
        std::string raw;
        bool invalidLine;  // the decoder refused it
    };
    const std::vector<Case> cases = {
        {"bytes that are no block", "not a block at all", true},
        {"a truncated block", tip.toRawData().substr(0, 60), true},
        {"the block below the height", chainA().blocks()[kAnchorHeight - 1].toRawData(), false},
        {"a Merkle root its transactions do not give",
         altered([](Block& block) { block.merkleRoot = std::string(64, 'a'); }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeerSet peers(3);
        peers.serve(0, orvane::test::honestPeer(chainA()));
        peers.serve(1, orvane::test::honestPeer(chainA()));
        PeerAnswers bad = orvane::test::honestPeer(chainA());
        bad.block = [raw = c.raw](int32_t) -> std::optional<std::string> { return orvane::test::blockAnswer(raw); };
        peers.serve(2, bad);
        LightWalletNode node(peers.port(), localChain(0));
        for (size_t i = 0; i < 3; ++i) node.connect(ScriptedPeerSet::ip(i), 41000);

        std::vector<std::string> lines;
        EXPECT_TRUE(node.refresh(kAnchorHeight, lines));
        EXPECT_TRUE(contains(lines, readyLine(2, 3))) << ::testing::PrintToString(lines);
        const std::string prefix = "[LIGHT WALLET] Invalid anchor from " + ScriptedPeerSet::ip(2) + ":41000: ";
        const bool named = std::any_of(lines.begin(), lines.end(),
                                       [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; });
        EXPECT_EQ(named, c.invalidLine) << ::testing::PrintToString(lines);
        EXPECT_EQ(peers.peer(2).asked(MessageType::GET_UTXO_SNAPSHOT), 0u);
    }
}

// ---- An installed state at the height --------------------------------------------------------

TEST(LightWalletRefresh, ConfirmsAnInstalledStateWithoutVerifyingOrDownloading) {
    struct Case {
        const char* name;
        std::vector<const ChainBuilder*> chains;  // per peer; null: closes on every request
        bool confirmed;                           // no header or snapshot request at all
        bool expected;
    };
    // Two against two at equal work: the first key wins. When that is the
    // installed block the install stands as it is; the other cannot replace
    // it without more work.
    const bool installedSortsFirst = chainA().tip().hash < chainB().tip().hash;
    const std::vector<Case> cases = {
        {"every quorum candidate agrees", {&chainA(), &chainA()}, true, true},
        {"a lone other block stays below the quorum", {&chainA(), &chainA(), &chainB()}, true, true},
        {"a quorum candidate with another block", {&chainA(), &chainA(), &chainB(), &chainB()}, false,
         installedSortsFirst},
        {"no candidate", {nullptr, nullptr}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeerSet peers(c.chains.size());
        for (size_t i = 0; i < c.chains.size(); ++i) {
            peers.serve(i, c.chains[i] != nullptr ? orvane::test::honestPeer(*c.chains[i]) : silentPeer());
        }
        LightWalletNode node(peers.port(), localChain(0));
        for (size_t i = 0; i < c.chains.size(); ++i) node.connect(ScriptedPeerSet::ip(i), 41000);
        // More work than any chain of four blocks has, so nothing can replace it.
        node.installTipOf(chainA(), "115792089237316195423570985008687907853269984665640564039457584007913129639936");

        std::vector<std::string> lines;
        EXPECT_EQ(node.refresh(kAnchorHeight, lines), c.expected) << ::testing::PrintToString(lines);
        size_t further = 0;
        for (size_t i = 0; i < c.chains.size(); ++i) {
            further += peers.peer(i).asked(MessageType::GET_HEADERS) + peers.peer(i).asked(MessageType::GET_UTXO_SNAPSHOT);
        }
        EXPECT_EQ(further == 0, c.confirmed) << further;
        EXPECT_EQ(node.installedHash(), chainA().tip().hash) << "the installed state stands";
    }
}

// ---- The snapshot ------------------------------------------------------------------------------

// The snapshot of chain A's tip with one byte of its UTXO root changed.
std::string snapshotWithWrongRoot() {
    std::string snapshot = orvane::test::tipSnapshot(chainA());
    snapshot[42] = static_cast<char>(snapshot[42] ^ 0x01);
    return snapshot;
}

TEST(LightWalletRefresh, NoInstallableSnapshotLeavesTheStateUnchanged) {
    ScriptedPeerSet peers(2);
    for (size_t i = 0; i < 2; ++i) {
        PeerAnswers answers = orvane::test::honestPeer(chainA());
        answers.snapshot = [i]() -> std::optional<std::string> {
            if (i == 0) return orvane::test::snapshotAnswer(snapshotWithWrongRoot());
            return orvane::test::snapshotAnswer(orvane::test::tipSnapshot(chainB()));
        };
        peers.serve(i, answers);
    }
    LightWalletNode node(peers.port(), localChain(0));
    for (size_t i = 0; i < 2; ++i) node.connect(ScriptedPeerSet::ip(i), 41000);

    std::vector<std::string> lines;
    EXPECT_FALSE(node.refresh(kAnchorHeight, lines));
    EXPECT_EQ(lines.back(),
              "[LIGHT WALLET] Peers agreed on the tip, but no matching authenticated UTXO snapshot was received.");
    EXPECT_TRUE(contains(lines, "[LIGHT WALLET] Rejected malformed or unauthenticated UTXO snapshot."));
    EXPECT_TRUE(contains(lines, "[LIGHT WALLET] Snapshot anchor does not match the verified tip block."));
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(peers.peer(i).asked(MessageType::GET_UTXO_SNAPSHOT), 1u);
    EXPECT_EQ(node.installedHash(), "");
}

// ---- Peers that cannot prove the anchor ------------------------------------------------------

// A peer that reports chain A's anchor but serves the headers of chain B.
PeerAnswers unprovenPeer() {
    PeerAnswers answers = orvane::test::honestPeer(chainA());
    answers.headers = [](int32_t start, uint32_t count) -> std::optional<std::string> {
        return orvane::test::headersAnswer(chainB().blocks(), start, count);
    };
    return answers;
}

TEST(LightWalletRefresh, APeerThatCannotProveTheAnchorOnlyLosesItsVote) {
    ScriptedPeerSet peers(3);
    peers.serve(0, orvane::test::honestPeer(chainA()));
    peers.serve(1, unprovenPeer());
    peers.serve(2, orvane::test::honestPeer(chainA()));
    LightWalletNode node(peers.port(), localChain(0));
    for (size_t i = 0; i < 3; ++i) node.connect(ScriptedPeerSet::ip(i), 41000);

    std::vector<std::string> lines;
    EXPECT_TRUE(node.refresh(kAnchorHeight, lines));
    EXPECT_TRUE(contains(lines, readyLine(3, 3))) << ::testing::PrintToString(lines);
    EXPECT_EQ(node.installedHash(), chainA().tip().hash);
    // It is asked for its headers only when it comes first among the three.
    const bool asked = peers.peer(1).asked(MessageType::GET_HEADERS) > 0;
    EXPECT_EQ(contains(lines, "[LIGHT WALLET] Header chain verification failed for " + ScriptedPeerSet::ip(1) +
                                  ":41000."),
              asked)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(peers.peer(1).asked(MessageType::GET_UTXO_SNAPSHOT), 0u) << "the prover's snapshot was taken";
}

// A peer that copies the honest anchor's hash and state root onto a block of
// another timestamp joins the honest candidate. Each peer's header chain must
// be checked against the block that peer reported: were the candidate's
// first report used for every peer, the copy would fail every honest proof
// whenever the copier happened to be asked first.
TEST(LightWalletRefresh, ACopiedAnchorWithAnotherTimestampCostsOnlyItsPeer) {
    Block copied = chainA().tip();
    copied.timestamp += 1;
    const std::string copiedRaw = copied.toRawData();

    std::atomic<int> answered{0};  // block answers in the current refresh, in the order asked
    std::atomic<int> copierFirst{0};
    ScriptedPeerSet peers(3);
    for (size_t i = 0; i < 3; ++i) {
        PeerAnswers answers = orvane::test::honestPeer(chainA());
        const bool copier = i == 2;
        answers.block = [&, copier, honest = answers.block](int32_t height) -> std::optional<std::string> {
            if (answered.fetch_add(1) == 0 && copier) ++copierFirst;
            return copier ? orvane::test::blockAnswer(copiedRaw) : honest(height);
        };
        peers.serve(i, answers);
    }

    // The order of asking is random: refresh until the copier was asked
    // first a few times, and at least 12 times in all.
    constexpr int kRefreshes = 12;
    constexpr int kCopierFirstWanted = 3;
    constexpr int kMaxRefreshes = 80;
    int refreshes = 0;
    int succeeded = 0;
    while (refreshes < kMaxRefreshes && (refreshes < kRefreshes || copierFirst.load() < kCopierFirstWanted)) {
        SCOPED_TRACE("refresh " + std::to_string(refreshes));
        answered = 0;
        LightWalletNode node(peers.port(), localChain(0));
        for (size_t i = 0; i < 3; ++i) node.connect(ScriptedPeerSet::ip(i), 41000);
        std::vector<std::string> lines;
        const bool ready = node.refresh(kAnchorHeight, lines);
        ++refreshes;
        if (ready) ++succeeded;
        EXPECT_TRUE(ready) << ::testing::PrintToString(lines);
        EXPECT_EQ(node.installedHash(), chainA().tip().hash);
        EXPECT_FALSE(contains(lines, kNoQuorumLine)) << ::testing::PrintToString(lines);
    }
    EXPECT_GE(copierFirst.load(), kCopierFirstWanted) << "the copier was never asked first";
    EXPECT_EQ(succeeded, refreshes);
    std::cout << "[ COPIED  ] " << succeeded << " of " << refreshes << " refreshes ready, the copier asked first in "
              << copierFirst.load() << "\n";
    EXPECT_EQ(peers.peer(2).asked(MessageType::GET_UTXO_SNAPSHOT), 0u) << "the copier's block was never the proven one";
}

TEST(LightWalletRefresh, AnAnchorNoPeerCanProveCostsItsPeersTheirVotes) {
    // Two peers agree on an anchor that decodes and is consistent in itself
    // but whose hash no header of theirs carries; two others report chain
    // A's anchor. The check of the first pair fails for each of its peers
    // and the refresh goes on to chain A.
    Block unprovable = chainA().tip();
    unprovable.hash = std::string(64, 'f');
    const std::string raw = unprovable.toRawData();
    ScriptedPeerSet peers(4);
    for (size_t i = 0; i < 4; ++i) {
        PeerAnswers answers = orvane::test::honestPeer(chainA());
        if (i < 2) {
            answers.block = [raw](int32_t) -> std::optional<std::string> { return orvane::test::blockAnswer(raw); };
        }
        peers.serve(i, answers);
    }
    LightWalletNode node(peers.port(), localChain(0));
    for (size_t i = 0; i < 4; ++i) node.connect(ScriptedPeerSet::ip(i), 41000);

    std::vector<std::string> lines;
    EXPECT_TRUE(node.refresh(kAnchorHeight, lines));
    EXPECT_TRUE(contains(lines, readyLine(2, 4))) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(contains(lines, "[LIGHT WALLET] Header chain verification failed for " + ScriptedPeerSet::ip(i) +
                                        ":41000."))
            << ::testing::PrintToString(lines);
        EXPECT_EQ(peers.peer(i).asked(MessageType::GET_UTXO_SNAPSHOT), 0u);
    }
    EXPECT_EQ(node.installedHash(), chainA().tip().hash);
}

// A peer that answers each GET_HEADERS with a single header, each as late as
// the socket time-outs let it (40 s of the test clock), would hold the
// refresh, and the flag that keeps every other refresh out, for the number
// of headers times that. The whole download has a time of its own; once it
// is spent the peer loses its vote, and honest peers still prove the anchor.
TEST(LightWalletRefresh, APeerThatTricklesItsHeadersRunsOutOfTimeAndOnlyLosesItsVote) {
    constexpr int kHeight = 24;
    const ChainBuilder& chain = orvane::test::sharedChain(kHeight);
    orvane::test::VirtualNetClock clock;
    const auto trickler = [&] {
        PeerAnswers answers = orvane::test::honestPeer(chain);
        answers.headers = [&clock, blocks = chain.blocks()](int32_t start, uint32_t) -> std::optional<std::string> {
            clock.advance(std::chrono::seconds(40));
            return orvane::test::headersAnswer(blocks, start, 1);
        };
        return answers;
    };
    struct Case {
        const char* name;
        size_t honestPeers;  // besides the trickler, which is peer 0
        bool ready;
    };
    const std::vector<Case> cases = {
        {"the trickler alone", 0, false},
        {"the trickler and two honest peers", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeerSet peers(1 + c.honestPeers);
        peers.serve(0, trickler());
        for (size_t i = 1; i <= c.honestPeers; ++i) peers.serve(i, orvane::test::honestPeer(chain));
        LightWalletNode node(peers.port(), localChain(0));
        for (size_t i = 0; i <= c.honestPeers; ++i) node.connect(ScriptedPeerSet::ip(i), 41000);
        clock.advance(std::chrono::minutes(1));  // past the throttle of the case before

        std::vector<std::string> lines;
        EXPECT_EQ(node.refresh(kHeight, lines), c.ready) << ::testing::PrintToString(lines);
        EXPECT_FALSE(node.net->lightWalletRefreshing.load());
        const size_t asked = peers.peer(0).asked(MessageType::GET_HEADERS);
        EXPECT_LT(asked, static_cast<size_t>(kHeight)) << "the trickler delivered its whole chain";
        const std::string outOfTime =
            "[LIGHT WALLET] Header download from " + ScriptedPeerSet::ip(0) + ":41000 ran out of time at block #";
        const bool said = std::any_of(lines.begin(), lines.end(),
                                      [&](const std::string& line) { return line.rfind(outOfTime, 0) == 0; });
        EXPECT_EQ(said, asked > 0) << ::testing::PrintToString(lines);
        EXPECT_EQ(node.installedHash(), c.ready ? chain.tip().hash : std::string());
    }
}

TEST(LightWalletRefresh, ARefusedSnapshotFromTheProverSendsTheRefreshToTheNextPeer) {
    struct Case {
        const char* name;
        std::string snapshot;  // what the prover sends
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"a root its entries do not give", snapshotWithWrongRoot(),
         "[LIGHT WALLET] Rejected malformed or unauthenticated UTXO snapshot."},
        {"the snapshot of another block", orvane::test::tipSnapshot(chainB()),
         "[LIGHT WALLET] Snapshot anchor does not match the verified tip block."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeerSet peers(2);
        // Peer 0 alone proves the chain, so it is asked first, whatever the order.
        PeerAnswers prover = orvane::test::honestPeer(chainA());
        prover.snapshot = [snapshot = c.snapshot]() -> std::optional<std::string> {
            return orvane::test::snapshotAnswer(snapshot);
        };
        PeerAnswers other = orvane::test::honestPeer(chainA());
        other.headers = nullptr;
        peers.serve(0, prover);
        peers.serve(1, other);
        LightWalletNode node(peers.port(), localChain(0));
        for (size_t i = 0; i < 2; ++i) node.connect(ScriptedPeerSet::ip(i), 41000);

        std::vector<std::string> lines;
        EXPECT_TRUE(node.refresh(kAnchorHeight, lines));
        EXPECT_TRUE(contains(lines, c.refusal)) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines.back(), readyLine(2, 2));
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(peers.peer(i).asked(MessageType::GET_UTXO_SNAPSHOT), 1u);
        EXPECT_EQ(node.installedHash(), chainA().tip().hash);
    }
}

// Peers that copy the honest anchor and headers, then answer the snapshot
// request late, inside the one-shot deadline, with a snapshot that fails its
// root: one after another they used to hold the refresh 60 s each.
TEST(LightWalletRefresh, StallingSnapshotSourcesShareOneBoundedTime) {
    orvane::test::VirtualNetClock clock;
    struct Case {
        const char* name;
        size_t stallers;
        size_t honest;
    };
    const std::vector<Case> cases = {
        {"five stallers", 5, 0},
        {"four stallers and one honest peer", 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t count = c.stallers + c.honest;
        ScriptedPeerSet peers(count);
        for (size_t i = 0; i < count; ++i) {
            PeerAnswers answers = orvane::test::honestPeer(chainA());
            if (i < c.stallers) {
                answers.snapshot = [&clock]() -> std::optional<std::string> {
                    clock.advance(std::chrono::seconds(61));
                    return orvane::test::snapshotAnswer(snapshotWithWrongRoot());
                };
            }
            peers.serve(i, answers);
        }
        LightWalletNode node(peers.port(), localChain(0));
        for (size_t i = 0; i < count; ++i) node.connect(ScriptedPeerSet::ip(i), 41000);
        clock.advance(std::chrono::minutes(1));  // past the throttle of the case before

        std::vector<std::string> lines;
        const NetTime begun = clock.now();
        (void)node.refresh(kAnchorHeight, lines);
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - begun);
        size_t snapshotRequests = 0;
        for (size_t i = 0; i < count; ++i) snapshotRequests += peers.peer(i).asked(MessageType::GET_UTXO_SNAPSHOT);
        std::printf("%s: refresh took %lld s of net time, %zu snapshot requests\n", c.name,
                    static_cast<long long>(took.count()), snapshotRequests);
        // Two sources fit the time; a third would start after it.
        EXPECT_LE(snapshotRequests, 2u) << ::testing::PrintToString(lines);
        EXPECT_LE(took, std::chrono::seconds(2 * 61));
        EXPECT_FALSE(node.net->lightWalletRefreshing.load());
        if (node.installedHash().empty()) {
            EXPECT_TRUE(contains(lines, "[LIGHT WALLET] Snapshot sources ran out of time after 2 of " +
                                            std::to_string(count) + " peers."))
                << ::testing::PrintToString(lines);
        }
    }
}

}  // namespace
