// The light-wallet state: a peer's UTXO snapshot installed above the local
// tip after its anchor block is checked (agreement with the snapshot, block 0,
// time and checkpoint rules, proof of work), replaced only by strictly more
// cumulative work, and reported only while it lies above the tip.
#include <functional>

#include <gtest/gtest.h>

#include "chain/startup/Genesis.h"
#include "chain/utxo/UtxoRoot.h"
#include "chain/utxo/UtxoSnapshot.h"
#include "support/node_fixture.h"
#include "testkit/ChainBuilder.h"
#include "testkit/ClockSeam.h"
#include "testkit/StoredChain.h"

namespace {

using orvane::test::NodeFixture;
using orvane::test::stderrOf;
using orvane::testkit::ChainBuilder;

// 2^256 and one more: cumulative work is compared beyond every fixed width.
const std::string kWork = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
// A double would see this value and kWork as equal: they share 77 of 78 digits and end in 6 and 7.
// Ranking them takes exact arithmetic on the decimal text.
const std::string kMoreWork = "115792089237316195423570985008687907853269984665640564039457584007913129639937";

// Both parts can be changed separately, so a case can damage one and leave the other as the
// builder made it.
struct Offer {
    std::string snapshot;
    Block anchor;
};

// The snapshot of a builder's set at its tip, anchored at that tip.
Offer offerAtTip(const ChainBuilder& builder) {
    const Block& tip = builder.tip();
    // Height, hash and state root are taken from the same block that becomes the anchor, so
    // snapshot and anchor agree until a test changes one of them.
    return {UtxoSnapshot::encode(tip.index, tip.hash, tip.stateRoot, builder.utxoSet()), tip};
}

// The "[LIGHT WALLET]" lines of a log, each with its line feed.
std::string lightWalletLines(const std::string& log) {
    std::string lines;
    // The search resumes one character past the tag just found, or it would find the same tag
    // forever. With a tag at 10 and the line feed at 40, 40 + 1 - 10 = 31 characters are copied,
    // line feed included.
    for (size_t at = log.find("[LIGHT WALLET]"); at != std::string::npos; at = log.find("[LIGHT WALLET]", at + 1)) {
        lines += log.substr(at, log.find('\n', at) + 1 - at);
    }
    return lines;
}

// A nonce other than the block's own whose proof-of-work hash also meets
// its bits: the hash is then below the target but not the block's hash.
uint64_t anotherWinningNonce(Block block) {
    // The block is a copy, so the search can overwrite its nonce without touching the caller's
    // anchor.
    const std::string target = Block::bitsToTarget(block.bits);
    const uint64_t own = block.nonce;
    bool found = false;
    (void)stderrOf([&] {
        // The increment runs before `found` is tested again, so the loop stops one past the
        // winner. If the own nonce is 7 and 9 wins, the loop ends at 10 and 9 is returned. At most
        // 99999 nonces are tried.
        for (block.nonce = own + 1; !found && block.nonce < own + 100000; ++block.nonce) {
            found = Block::isHashBelowTarget(block.calculateHashPoWOrV(), target);
        }
    });
    // When no nonce wins, this marks the test as failed, but the last nonce tried is still
    // returned.
    EXPECT_TRUE(found);
    return block.nonce - 1;
}

class LightWalletTest : public NodeFixture {
protected:
    void SetUp() override { node = openNodeQuietly(); }  // an empty chain

    // The install's result; its "[LIGHT WALLET]" lines go to `lines`.
    bool install(const Offer& offer, const std::string& work, std::string& lines) {
        bool installed = false;
        // The captured log is the return value of stderrOf, so the install's answer has to leave
        // through the lambda's reference. `lines` is overwritten on every call and never holds
        // text of an earlier install.
        lines = lightWalletLines(
            stderrOf([&] { installed = node->installLightWalletSnapshot(offer.snapshot, offer.anchor, work); }));
        return installed;
    }

    void expectInstalled(const ChainBuilder& builder, const std::string& work) {
        Node::UtxoSnapshotInfo info;
        // A fatal failure here leaves this helper only, not the calling test; it keeps the checks
        // below from reading an unfilled `info`.
        ASSERT_TRUE(node->getLightWalletSnapshotInfo(info));
        EXPECT_EQ(info.height, builder.height());
        EXPECT_EQ(info.blockHash, builder.tip().hash);
        EXPECT_EQ(info.utxoRoot, builder.tip().stateRoot);
        EXPECT_EQ(info.cumulativeWork, work);
        EXPECT_EQ(info.utxoCount, builder.utxoSet().size());
        // The info carries just a count of the entries, so the set itself is compared through the
        // node's field.
        EXPECT_EQ(node->lightWalletUtxoSet, builder.utxoSet());
    }

    std::unique_ptr<Node> node;
};

TEST_F(LightWalletTest, InstallsAnAuthenticatedSnapshotOnce) {
    ChainBuilder builder;
    builder.addBlocks(2);
    std::string lines;
    ASSERT_TRUE(install(offerAtTip(builder), kWork, lines));
    EXPECT_EQ(lines,
              "[LIGHT WALLET] Installed authenticated state at block #2 with 2 UTXOs. Historical sync continues "
              "independently.\n");
    expectInstalled(builder, kWork);
    EXPECT_TRUE(node->hasUsableLightWalletState());

    // The work is equal too, yet the answer is true: a repeated anchor is not held to the rule of
    // strictly greater work, which refuses a different anchor with equal work in the next test.
    EXPECT_TRUE(install(offerAtTip(builder), kWork, lines)) << "the same anchor again";
    EXPECT_EQ(lines, "");
    expectInstalled(builder, kWork);
}

// Every refusal leaves the installed state as it was. The offers come from
// another branch one block higher, which would replace it with more work.
TEST_F(LightWalletTest, RefusalsLeaveTheInstalledStateAlone) {
    ChainBuilder installed;
    installed.addBlocks(2);
    std::string lines;
    ASSERT_TRUE(install(offerAtTip(installed), kWork, lines));

    const ChainBuilder other = [&] {
        // The branch keeps block 1 and adds two, so its tip is block 3 while the installed state
        // stands at block 2.
        ChainBuilder branch = installed.branchAt(1, {.tag = "other"});
        branch.addBlocks(2);
        return branch;
    }();
    const std::string anchorMismatch = "[LIGHT WALLET] Snapshot anchor does not match the verified tip block.\n";
    const Block genesis = Genesis::buildAlphaBlock();
    struct Case {
        const char* label;
        // It runs on a fresh offer and on work preset to kMoreWork, so damage does not carry over
        // from one case to the next and a case states just what it changes.
        std::function<void(Offer&, std::string&)> damage;  // the offer and its work
        std::string lines;
    };
    const std::vector<Case> cases = {
        {"snapshot cut short", [](Offer& o, std::string&) { o.snapshot.pop_back(); },
         "[LIGHT WALLET] Rejected malformed or unauthenticated UTXO snapshot.\n"},
        {"work 0", [](Offer&, std::string& w) { w = "0"; }, ""},
        {"no work", [](Offer&, std::string& w) { w.clear(); }, ""},
        {"work not decimal", [](Offer&, std::string& w) { w = "12a"; }, ""},
        {"anchor at another height", [](Offer& o, std::string&) { o.anchor.index += 1; }, anchorMismatch},
        {"anchor with another hash", [&](Offer& o, std::string&) { o.anchor.hash = installed.tip().hash; },
         anchorMismatch},
        {"anchor with another state root", [&](Offer& o, std::string&) { o.anchor.stateRoot = genesis.stateRoot; },
         anchorMismatch},
        {"anchor version 2", [](Offer& o, std::string&) { o.anchor.version = 2; }, anchorMismatch},
        {"anchor body off its Merkle root", [](Offer& o, std::string&) { o.anchor.transactions[0].id[0] ^= 1; },
         anchorMismatch},
        {"anchor with a short previous hash", [](Offer& o, std::string&) { o.anchor.previousHash.pop_back(); }, ""},
        {"non-canonical block 0",
         [&](Offer& o, std::string&) {
             // The block's data changes, but its hash field still holds the genesis hash that the
             // snapshot names. The two therefore agree, and the refusal comes from the block 0
             // rule instead of the anchor mismatch.
             o.anchor = genesis;
             o.anchor.data += ".";
             o.snapshot = UtxoSnapshot::encode(0, genesis.hash, genesis.stateRoot, {});
         },
         "[LIGHT WALLET] Rejected non-canonical block 0 anchor.\n"},
        {"anchor at a checkpoint height with another hash",
         [&](Offer& o, std::string&) {
             // Anchor and snapshot carry the same foreign hash, so they agree with each other. The
             // expected text shows that the block 0 rule answers here, before the timestamp and
             // checkpoint rules.
             o.anchor = genesis;
             o.anchor.hash = installed.tip().hash;
             o.snapshot = UtxoSnapshot::encode(0, o.anchor.hash, genesis.stateRoot, {});
         },
         "[LIGHT WALLET] Rejected non-canonical block 0 anchor.\n"},
        {"anchor more than 2 hours ahead",
         [](Offer& o, std::string&) { orvane::testkit::setChainTime(o.anchor.timestamp - 7201); },
         "[LIGHT WALLET] Snapshot anchor violates timestamp/checkpoint rules.\n"},
        {"anchor whose nonce does not give its hash", [](Offer& o, std::string&) { o.anchor.nonce += 1; },
         "[LIGHT WALLET] Snapshot anchor has invalid proof of work.\n"},
        {"anchor with another nonce that meets its bits",
         [](Offer& o, std::string&) { o.anchor.nonce = anotherWinningNonce(o.anchor); },
         "[LIGHT WALLET] Snapshot anchor has invalid proof of work.\n"},
        {"anchor whose proof of work cannot be computed", [](Offer& o, std::string&) { o.anchor.vramMB = 1; },
         "[LIGHT WALLET] PoWOrV anchor verification failed: "},
        {"equal cumulative work", [](Offer&, std::string& w) { w = kWork; },
         "[LIGHT WALLET] Refusing snapshot replacement without strictly greater cumulative PoWOrV work.\n"},
        {"less cumulative work", [](Offer&, std::string& w) { w = "7"; },
         "[LIGHT WALLET] Refusing snapshot replacement without strictly greater cumulative PoWOrV work.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Building the offer again for each case keeps every other part valid, so the refusal can
        // be put down to the one change.
        Offer offer = offerAtTip(other);
        std::string work = kMoreWork;
        c.damage(offer, work);
        EXPECT_FALSE(install(offer, work, lines));
        // The case with the anchor too far ahead sets the chain clock inside `damage` and needs it
        // during the install, so the clock can be put back no earlier than here. Otherwise later
        // cases would run at that time.
        orvane::testkit::useRealChainTime();
        // A prefix is compared because the text after "verification failed: " is left open. An
        // empty expectation would match any log this way, so the next check also requires that
        // both are empty or neither is.
        EXPECT_EQ(lines.substr(0, c.lines.size()), c.lines);
        EXPECT_EQ(lines.empty(), c.lines.empty()) << lines;
        expectInstalled(installed, kWork);
    }

    // Undamaged, the offer replaces the installed state.
    ASSERT_TRUE(install(offerAtTip(other), kMoreWork, lines));
    // This is the control for the table: the same offer and work succeed when nothing is damaged,
    // so no refusal above was due to the offer itself.
    expectInstalled(other, kMoreWork);
}

TEST_F(LightWalletTest, AnchorUpToTwoHoursAheadIsAccepted) {
    ChainBuilder builder;
    builder.addBlocks(1);
    // The anchor lies exactly 7200 seconds ahead, the last accepted distance; the table above
    // refuses 7201.
    const orvane::testkit::ScopedChainTime clock(builder.tip().timestamp - 7200);
    std::string lines;
    EXPECT_TRUE(install(offerAtTip(builder), "1", lines));
    expectInstalled(builder, "1");
}

// Once the active chain reaches the snapshot's height there is nothing to
// install; the answer is still yes.
TEST_F(LightWalletTest, ActiveChainAtTheHeightInstallsNothing) {
    // The node is closed while its store is rewritten and opened again afterwards, so that it
    // loads the written chain.
    node.reset();
    ChainBuilder stored({.tag = "local"});
    stored.addBlocks(3);
    editStore([&](ChainStore& store) { orvane::testkit::writeActiveChain(store, stored.blocks()); });
    node = openNodeQuietly();
    ASSERT_EQ(node->latestBlock.index, 3);

    // Height 2 lies below the local tip and height 3 equals it, so both sides of the limit are
    // covered. A lightWalletHeight of -1 means that nothing is installed.
    for (int height : {2, 3}) {
        ChainBuilder builder;
        builder.addBlocks(height);
        std::string lines;
        EXPECT_TRUE(install(offerAtTip(builder), kWork, lines)) << height;
        EXPECT_EQ(lines, "") << height;
        EXPECT_EQ(node->lightWalletHeight, -1) << height;
        EXPECT_TRUE(node->lightWalletUtxoSet.empty()) << height;
    }
}

// Usable exactly while the tip lies below the installed height and the set is not empty.
TEST_F(LightWalletTest, StateIsReportedOnlyAboveTheTip) {
    // The rows -1/-1 and -1/0 stand for an empty chain: without an installed state nothing is
    // usable, while a state at block 0 already is. In the third row the height alone would pass,
    // but the set is empty.
    const struct {
        int32_t tip;
        int32_t installedHeight;
        bool entries;
        bool usable;
    } cases[] = {
        {10, 11, true, true}, {10, 10, true, false}, {10, 11, false, false}, {-1, -1, false, false}, {-1, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tip) + " / " + std::to_string(c.installedHeight));
        // The state is written straight into the node's fields, which allows combinations that
        // need no matching snapshot or anchor.
        node->latestBlock.index = c.tip;
        node->lightWalletHeight = c.installedHeight;
        node->lightWalletBlockHash = "hash";
        node->lightWalletUtxoRoot = "root";
        node->lightWalletWork = "9";
        node->lightWalletUtxoSet.clear();
        if (c.entries) node->lightWalletUtxoSet[{std::string(64, 'a'), 0}] = {1, "o", 0, false, false};

        // Stale values go in first, so an unusable state passes only if the call clears them
        // instead of leaving the caller's struct untouched.
        Node::UtxoSnapshotInfo info{5, "old", "old", "old", 5};
        EXPECT_EQ(node->getLightWalletSnapshotInfo(info), c.usable);
        EXPECT_EQ(node->hasUsableLightWalletState(), c.usable);
        if (c.usable) {
            EXPECT_EQ(info.height, c.installedHeight);
            EXPECT_EQ(info.blockHash, "hash");
            EXPECT_EQ(info.utxoRoot, "root");
            EXPECT_EQ(info.cumulativeWork, "9");
            EXPECT_EQ(info.utxoCount, 1u);
        } else {
            EXPECT_EQ(info.height, -1);
            EXPECT_EQ(info.blockHash, "");
            EXPECT_EQ(info.cumulativeWork, "");
            EXPECT_EQ(info.utxoCount, 0u);
        }
    }
    // The tip returns to the -1 of an empty chain before the fixture closes the node.
    node->latestBlock.index = -1;
}

}  // namespace
