// The ChainGuard model's life: construction, reset, training steps and their
// refusals, and the caught-up and error flags.
#include <array>
#include <climits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "chainguard_test_helpers.h"
#include "consensus/AI_Neural_Link.h"
#include "consensus/ChainIdentity.h"

namespace {

using namespace ChainGuardV1;
using chainguard_test::advanceTo;
using chainguard_test::blockHashAt;
using chainguard_test::featuresAt;
using chainguard_test::sameStatus;

// Reads the height as four big-endian bytes, so 00 00 01 2c gives 1 * 256 + 44 = 300. The cast to
// uint8_t keeps a byte of 0x80 or more from being sign-extended over the bits already gathered,
// and at() throws on a record that is too short, such as the empty one a model in error returns.
uint32_t recordHeight(const std::string& record) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(record.at(CHECKPOINT_HEIGHT_OFFSET + i));
    return value;
}

// Before initialize() the model takes no step and no offer, and a refused call leaves its status
// as it was.
TEST(ChainGuardModel, ConstructedModelRefusesEverything) {
    ChainGuardNeural model;
    const auto status = model.status();
    EXPECT_FALSE(status.ready);
    EXPECT_EQ(status.height, 0u);
    EXPECT_TRUE(status.tipHash.empty());
    // The empty parent equals the empty tip hash reported above, and the next call names the
    // genesis block, so neither parent gets an uninitialized model to step.
    EXPECT_FALSE(model.advance(featuresAt(1), 1, "", blockHashAt(1)));
    EXPECT_FALSE(model.advance(featuresAt(1), 1, std::string(ChainIdentity::GENESIS_HASH), blockHashAt(1)));
    EXPECT_TRUE(model.checkpoint().empty());
    EXPECT_FALSE(model.offerCheckpoint(chainguard_test::forgedCheckpoint(0), true));
    EXPECT_TRUE(sameStatus(model.status(), status));
}

// After initialize() the published state must equal a default-constructed State at height 0 on the
// genesis hash, with its training counters at zero.
TEST(ChainGuardModel, ResetPublishesTheGenesisCheckpoint) {
    ChainGuardNeural model;
    ASSERT_TRUE(model.initialize());
    const auto status = model.status();
    EXPECT_TRUE(status.ready);
    EXPECT_FALSE(status.caughtUp);
    EXPECT_EQ(status.height, 0u);
    EXPECT_EQ(status.tipHash, ChainIdentity::GENESIS_HASH);
    EXPECT_EQ(status.sampleCount, 0u);
    EXPECT_EQ(status.epochs, 0u);
    EXPECT_EQ(status.lastEpochHeight, 0u);
    EXPECT_EQ(status.lastLoss, 0u);
    EXPECT_EQ(status.profileHash, ChainGuardNeural::profileHash());
    EXPECT_TRUE(status.error.empty());
    EXPECT_EQ(ChainGuardNeural::requestTag(), "CGAI/1/" + status.profileHash);

    const std::string record = model.checkpoint();
    ASSERT_EQ(record.size(), CHECKPOINT_BYTES);
    EXPECT_EQ(record.substr(0, 8), "CGAI0001");
    EXPECT_EQ(record.substr(CHECKPOINT_PROFILE_OFFSET, 64), status.profileHash);
    EXPECT_EQ(recordHeight(record), 0u);
    EXPECT_EQ(record.substr(CHECKPOINT_TIP_OFFSET, 64), ChainIdentity::GENESIS_HASH);
    EXPECT_EQ(record.substr(CHECKPOINT_STATE_OFFSET, STATE_BYTES), stateBytes(State{}));
    // The digest is the last field, so substr without a length must give just the state hash. The
    // next line recomputes it over every byte before the digest, which ties profile, height, tip
    // and state to that one hash.
    EXPECT_EQ(record.substr(CHECKPOINT_DIGEST_OFFSET), status.stateHash);
    EXPECT_EQ(sha3Hex(record.substr(0, CHECKPOINT_DIGEST_OFFSET)), status.stateHash);

    // The height-0 record is in the history: offering it back is a match.
    EXPECT_TRUE(model.offerCheckpoint(record, false));
    EXPECT_EQ(model.status().matches, 1u);
}

// Reset must drop both kinds of peer result: counts already made and records still waiting for
// their height.
TEST(ChainGuardModel, ResetForgetsTrainingAndPeerStatistics) {
    ChainGuardNeural model;
    ASSERT_TRUE(model.initialize());
    const std::string genesisRecord = model.checkpoint();
    advanceTo(model, 30);
    const std::string own30 = model.checkpoint();
    // At height 30 the model's own record is compared at once and counts as a match, while the
    // forged one for height 31 lies ahead and waits as the single pending candidate.
    ASSERT_TRUE(model.offerCheckpoint(own30, false));
    ASSERT_TRUE(model.offerCheckpoint(chainguard_test::forgedCheckpoint(31), false));
    model.setCaughtUp(true);
    ASSERT_EQ(model.status().pendingCandidates, 1u);

    model.reset();
    const auto status = model.status();
    EXPECT_EQ(status.height, 0u);
    EXPECT_EQ(status.tipHash, ChainIdentity::GENESIS_HASH);
    EXPECT_EQ(status.matches, 0u);
    EXPECT_EQ(status.pendingCandidates, 0u);
    EXPECT_FALSE(status.caughtUp);
    EXPECT_EQ(model.checkpoint(), genesisRecord);

    // Height 30 lies ahead again; replaying the same chain reproduces it, and
    // the differing record queued before the reset is not compared any more.
    ASSERT_TRUE(model.offerCheckpoint(own30, false));
    // Passing height 30 settles the queued record as the one match. Had the forged record survived
    // the reset, reaching 31 would have counted a mismatch.
    advanceTo(model, 31);
    EXPECT_EQ(model.status().matches, 1u);
    EXPECT_EQ(model.status().mismatches, 0u);
    EXPECT_EQ(model.status().pendingCandidates, 0u);
}

TEST(ChainGuardModel, AdvanceMovesOneBlockAndPublishes) {
    ChainGuardNeural model;
    ASSERT_TRUE(model.initialize());
    ASSERT_TRUE(model.advance(featuresAt(1), 1, std::string(ChainIdentity::GENESIS_HASH), blockHashAt(1)));
    const auto status = model.status();
    EXPECT_EQ(status.height, 1u);
    EXPECT_EQ(status.tipHash, blockHashAt(1));
    EXPECT_EQ(status.sampleCount, 1u);
    const std::string record = model.checkpoint();
    EXPECT_EQ(recordHeight(record), 1u);
    EXPECT_EQ(record.substr(CHECKPOINT_TIP_OFFSET, 64), blockHashAt(1));
    EXPECT_EQ(record.substr(CHECKPOINT_DIGEST_OFFSET), status.stateHash);
}

// Each row departs in one argument from a step the model would take, height 6 on top of the tip of
// height 5. Status and record are saved once before the loop, so a change left by one refusal
// would also show in the rows after it.
TEST(ChainGuardModel, AdvanceRefusalsChangeNothing) {
    ChainGuardNeural model;
    ASSERT_TRUE(model.initialize());
    advanceTo(model, 5);
    const std::string tip = model.status().tipHash;
    std::string upperTip = tip;
    // The cast avoids undefined behaviour in toupper for negative char values. Digits stay as they
    // are, so the upper-case rows need a tip with at least one letter from a to f.
    for (char& c : upperTip) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string next = blockHashAt(6);
    const auto good = featuresAt(6);
    // Copies the valid features and replaces one, leaving good itself untouched for later rows.
    auto withFeature = [&](size_t index, int value) {
        auto features = good;
        features[index] = value;
        return features;
    };

    struct Case {
        const char* what;
        std::array<int, 8> features;
        uint32_t height;
        std::string prevHash, blockHash;
    };
    const Case cases[] = {
        {"same height", good, 5, tip, next},
        {"skips a height", good, 7, tip, next},
        {"height 0", good, 0, tip, next},
        {"previous hash not the tip", good, 6, blockHashAt(4), next},
        {"previous hash in upper case", good, 6, upperTip, next},
        {"empty previous hash", good, 6, "", next},
        {"upper-case block hash", good, 6, tip, upperTip},
        {"block hash of 63 characters", good, 6, tip, next.substr(1)},
        {"block hash of 65 characters", good, 6, tip, next + "0"},
        {"non-hex block hash", good, 6, tip, "g" + next.substr(1)},
        {"feature -1", withFeature(0, -1), 6, tip, next},
        {"feature 1025", withFeature(7, 1025), 6, tip, next},
        {"feature INT_MIN", withFeature(3, INT_MIN), 6, tip, next},
        {"feature INT_MAX", withFeature(4, INT_MAX), 6, tip, next},
    };
    const auto before = model.status();
    const std::string record = model.checkpoint();
    for (const auto& c : cases) {
        EXPECT_FALSE(model.advance(c.features, c.height, c.prevHash, c.blockHash)) << c.what;
        EXPECT_TRUE(sameStatus(model.status(), before)) << c.what;
        EXPECT_EQ(model.checkpoint(), record) << c.what;
    }

    // The ends of the feature range are features like any other.
    EXPECT_TRUE(model.advance({0, 1024, 0, 1024, 0, 1024, 0, 1024}, 6, tip, next));
    // This step used the same height, parent and block hash as the feature rows above, so those
    // were refused for their feature values.
    EXPECT_EQ(model.status().height, 6u);
}

// Two models fed the same 250 blocks must agree byte for byte on the record; a third that differs
// from the reference in one feature of block 120 must not share its state hash.
TEST(ChainGuardModel, SameChainGivesTheSameCheckpointAndOneFeatureChangesIt) {
    ChainGuardNeural first, second, third;
    for (auto* model : {&first, &second, &third}) ASSERT_TRUE(model->initialize());
    advanceTo(first, 250);
    advanceTo(second, 250);
    EXPECT_EQ(first.checkpoint(), second.checkpoint());

    ChainGuardNeural reference;
    ASSERT_TRUE(reference.initialize());
    advanceTo(reference, 120);
    advanceTo(third, 119);
    auto features = chainguard_test::featuresAt(120);
    // Moves the feature by one and stays within 0 to 1024: 1023 becomes 1024, and 1024 becomes
    // 1023.
    features[2] += features[2] < 1024 ? 1 : -1;
    // The block hash is that of the unaltered chain, so the feature is what tells the two models
    // apart.
    ASSERT_TRUE(third.advance(features, 120, third.status().tipHash, blockHashAt(120)));
    EXPECT_NE(third.status().stateHash, reference.status().stateHash);
}

// An error is a flag beside the state, not a loss of it: ready stays true and comparison goes on,
// but no checkpoint is handed out and caughtUp falls back to false.
TEST(ChainGuardModel, ErrorHidesTheCheckpointUntilTheNextStep) {
    ChainGuardNeural model;
    ASSERT_TRUE(model.initialize());
    advanceTo(model, 3);
    const std::string own = model.checkpoint();
    model.setCaughtUp(true);
    EXPECT_TRUE(model.status().caughtUp);

    model.setError("replay failed");
    auto status = model.status();
    EXPECT_TRUE(status.ready);
    EXPECT_FALSE(status.caughtUp);
    EXPECT_EQ(status.error, "replay failed");
    EXPECT_TRUE(model.checkpoint().empty());
    EXPECT_TRUE(model.offerCheckpoint(own, false)) << "offers are still compared";
    EXPECT_EQ(model.status().matches, 1u);

    // The next accepted step clears the error text and publishes again, yet leaves caughtUp false
    // until setCaughtUp(true) is called anew.
    advanceTo(model, 4);
    status = model.status();
    EXPECT_TRUE(status.error.empty());
    EXPECT_FALSE(status.caughtUp) << "only the driver sets it again";
    EXPECT_EQ(recordHeight(model.checkpoint()), 4u);
}

}  // namespace
