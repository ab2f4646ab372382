// Checkpoints offered from outside: format refusals, the look-ahead window,
// the queue of candidates, and the comparison with the model's own history.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chainguard_test_helpers.h"
#include "consensus/AI_Neural_Link.h"

namespace {

using namespace ChainGuardV1;
using chainguard_test::advanceTo;
using chainguard_test::blockHashAt;
using chainguard_test::forgedCheckpoint;
using chainguard_test::sameStatus;

// A record with a valid closing digest over whatever the first 1288 bytes say.
std::string resealed(std::string record) {
    // Cutting at the digest offset drops the old 64-character digest, so the new one covers only
    // the content and the record keeps its 1352 bytes.
    record.resize(CHECKPOINT_DIGEST_OFFSET);
    return record + sha3Hex(record);
}

std::string withHeight(std::string record, uint32_t height) {
    // The height is stored most significant byte first: i = 0 shifts by 24 and i = 3 by 0, so
    // 0x80000000 becomes the bytes 80 00 00 00. The digest covers these bytes, hence the reseal
    // afterwards.
    for (size_t i = 0; i < 4; ++i)
        record[CHECKPOINT_HEIGHT_OFFSET + i] = static_cast<char>(height >> (24 - 8 * i));
    return resealed(record);
}

class ChainGuardOffers : public ::testing::Test {
protected:
    // Leaves the model at height 100 of the synthetic chain, which the tests' height limits are
    // worked out from. A fatal failure here, even inside advanceTo, keeps the test body from
    // running.
    void SetUp() override {
        ASSERT_TRUE(model.initialize());
        advanceTo(model, 100);
    }

    // Offers a record and checks that a refusal changed nothing.
    void expectRefused(const std::string& record, bool trusted, const std::string& what) {
        // Both views are taken before the offer: the status covers counters, queue length and
        // hashes, while the checkpoint would also reveal a change in the encoded training state.
        const auto before = model.status();
        const std::string own = model.checkpoint();
        EXPECT_FALSE(model.offerCheckpoint(record, trusted)) << what << (trusted ? " (trusted)" : "");
        EXPECT_TRUE(sameStatus(model.status(), before)) << what;
        EXPECT_EQ(model.checkpoint(), own) << what;
    }

    ChainGuardNeural model;
};

TEST_F(ChainGuardOffers, MalformedRecordsAreRefused) {
    const std::string valid = model.checkpoint();
    std::string upperTip = valid;
    for (size_t i = CHECKPOINT_TIP_OFFSET; i < CHECKPOINT_TIP_OFFSET + 64; ++i)
        upperTip[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upperTip[i])));
    ASSERT_NE(upperTip, valid) << "the fixture's tip hash must contain a letter";
    std::string foreignProfile = valid;
    // The replacement has the same 64-character length, so the fields after it keep their offsets.
    foreignProfile.replace(CHECKPOINT_PROFILE_OFFSET, 64, sha3Hex("another network"));
    std::string badMagic = valid;
    badMagic[7] = '2';
    std::string lastByte = valid;
    // The altered character is still a hex digit, so only comparing the digest with the content
    // can expose it.
    lastByte.back() = lastByte.back() == '0' ? '1' : '0';
    std::string stateByte = valid;
    // This copy is not resealed: the state changes by one bit while the closing digest still
    // describes the old bytes.
    stateByte[CHECKPOINT_STATE_OFFSET + 600] ^= 0x01;
    std::string nonHexTip = valid;
    nonHexTip[CHECKPOINT_TIP_OFFSET] = 'g';

    struct Case {
        std::string what, record;
    };
    // Records passed through resealed or withHeight carry a correct digest, so their refusal must
    // come from the altered field itself. The two left unsealed test the digest.
    const std::vector<Case> cases = {
        {"1353 bytes", valid + "0"},
        {"magic CGAI0002", resealed(badMagic)},
        {"foreign profile", resealed(foreignProfile)},
        {"upper-case block hash", resealed(upperTip)},
        {"non-hex block hash", resealed(nonHexTip)},
        {"last byte changed", lastByte},
        {"state byte changed", stateByte},
        {"height 2^31", withHeight(valid, 0x80000000u)},
        {"height 2^32-1", withHeight(valid, 0xffffffffu)},
    };
    for (const auto& c : cases) {
        // Apart from the deliberately long record, each case must have the exact size, or the
        // length check would refuse it before the intended rule was reached.
        ASSERT_EQ(c.record.size() == CHECKPOINT_BYTES, c.what != "1353 bytes") << c.what;
        expectRefused(c.record, false, c.what);
        // Trust does not relax the format rules, so the same record must fail both ways.
        expectRefused(c.record, true, c.what);
    }
    // Tries each shorter length from 0 to 1351. ASSERT stops at the first accepted length instead
    // of reporting over a thousand failures.
    for (size_t length = 0; length < valid.size(); ++length)
        ASSERT_FALSE(model.offerCheckpoint(valid.substr(0, length), true)) << "truncated to " << length;
}

TEST_F(ChainGuardOffers, UntrustedRecordsMayBeAtMost4096Ahead) {
    struct Case {
        uint32_t height;
        bool trusted, accepted;
    };
    // From height 100 the untrusted limit is 100 + 4096 = 4196, so 4197 is the first refusal. A
    // trusted record may go beyond it, up to 0x7fffffff, the largest height below the 2^31 that
    // the format refuses.
    const Case cases[] = {
        {4196, false, true},        {4197, false, false},      {100000, true, true},
        {0x7fffffffu, false, false}, {0x7fffffffu, true, true},
    };
    for (const auto& c : cases) {
        // Each case gets its own model, so the pending count can only be 0 or 1 and no earlier
        // candidate affects the result.
        ChainGuardNeural fresh;
        ASSERT_TRUE(fresh.initialize());
        advanceTo(fresh, 100);
        const auto before = fresh.status();
        EXPECT_EQ(fresh.offerCheckpoint(forgedCheckpoint(c.height), c.trusted), c.accepted) << c.height;
        EXPECT_EQ(fresh.status().pendingCandidates, c.accepted ? 1u : 0u) << c.height;
        if (!c.accepted) {
            EXPECT_TRUE(sameStatus(fresh.status(), before)) << c.height;
        }
    }
}

// The limit counts records and not heights: two different records for height 150 take two places.
// Trusted and untrusted offers share the same four places.
TEST_F(ChainGuardOffers, QueueHoldsFourDistinctFutureRecords) {
    const std::string first = forgedCheckpoint(150);
    ASSERT_TRUE(model.offerCheckpoint(first, false));
    ASSERT_TRUE(model.offerCheckpoint(forgedCheckpoint(150, 1), false)) << "another record for the same height";
    ASSERT_TRUE(model.offerCheckpoint(forgedCheckpoint(101), true));
    EXPECT_EQ(model.status().pendingCandidates, 3u);

    // A repeat is accepted once and queued once.
    EXPECT_TRUE(model.offerCheckpoint(first, false));
    EXPECT_EQ(model.status().pendingCandidates, 3u);

    ASSERT_TRUE(model.offerCheckpoint(forgedCheckpoint(200), false));
    EXPECT_EQ(model.status().pendingCandidates, 4u);
    expectRefused(forgedCheckpoint(120), false, "a fifth record");
    expectRefused(forgedCheckpoint(120), true, "a fifth trusted record");
    // The same record was accepted as a repeat while three were pending. With four pending it is
    // refused, so a full queue takes precedence over recognising a duplicate.
    expectRefused(first, false, "a queued record while the queue is full");

    // A reached height is still compared while the queue is full.
    EXPECT_TRUE(model.offerCheckpoint(model.checkpoint(), false));
    EXPECT_EQ(model.status().matches, 1u);
}

TEST_F(ChainGuardOffers, ReachedHeightsAreComparedWithTheHistory) {
    // The twin trains on the same synthetic chain, so its record at height 90 equals what the
    // model had there, although the model itself is already at 100.
    ChainGuardNeural twin;
    ASSERT_TRUE(twin.initialize());
    advanceTo(twin, 90);
    const std::string own90 = twin.checkpoint();
    const std::string other90 = forgedCheckpoint(90);
    ASSERT_NE(own90, other90);

    EXPECT_TRUE(model.offerCheckpoint(own90, false));
    EXPECT_EQ(model.status().matches, 1u);
    EXPECT_FALSE(model.status().storedCheckpointMatched);

    EXPECT_TRUE(model.offerCheckpoint(own90, true));
    EXPECT_TRUE(model.status().storedCheckpointMatched);
    EXPECT_EQ(model.status().matches, 1u) << "a trusted match is not a peer match";

    // The return value means that the record could be compared, not that it agreed: a mismatch
    // also returns true and shows only in the counter, whether the record was trusted or not.
    EXPECT_TRUE(model.offerCheckpoint(other90, false));
    EXPECT_TRUE(model.offerCheckpoint(other90, true));
    const auto status = model.status();
    EXPECT_EQ(status.mismatches, 2u);
    EXPECT_EQ(status.matches, 1u);
    EXPECT_EQ(status.pendingCandidates, 0u);
}

TEST_F(ChainGuardOffers, HistoryKeepsTheLast256Heights) {
    // Counting both ends, 300 - 45 + 1 = 256 heights, so 44 is the newest height that has dropped
    // out. Records for dropped heights are refused outright and do not count as mismatches.
    advanceTo(model, 300);  // history now holds heights 45..300
    expectRefused(forgedCheckpoint(10), false, "height 10");
    expectRefused(forgedCheckpoint(44), true, "height 44");
    EXPECT_TRUE(model.offerCheckpoint(forgedCheckpoint(45), false));
    EXPECT_TRUE(model.offerCheckpoint(forgedCheckpoint(290), false));
    EXPECT_EQ(model.status().mismatches, 2u);
}

TEST_F(ChainGuardOffers, CandidatesAreComparedWhenTheirHeightIsReached) {
    ChainGuardNeural twin;
    ASSERT_TRUE(twin.initialize());
    advanceTo(twin, 103);
    // The record has to be taken before the twin moves on, because checkpoint() describes only the
    // current height.
    const std::string own103 = twin.checkpoint();
    advanceTo(twin, 105);
    const std::string own105 = twin.checkpoint();

    ASSERT_TRUE(model.offerCheckpoint(own103, true));
    ASSERT_TRUE(model.offerCheckpoint(own105, false));
    ASSERT_TRUE(model.offerCheckpoint(forgedCheckpoint(105), false));
    EXPECT_EQ(model.status().pendingCandidates, 3u);

    advanceTo(model, 102);
    EXPECT_EQ(model.status().pendingCandidates, 3u);
    advanceTo(model, 103);
    auto status = model.status();
    // Only the candidate for height 103 is settled. It was offered as trusted, so it sets the
    // stored-match flag and adds nothing to the peer matches.
    EXPECT_EQ(status.pendingCandidates, 2u);
    EXPECT_TRUE(status.storedCheckpointMatched);

    advanceTo(model, 105);
    status = model.status();
    // Both candidates for height 105 are settled in the same step, the twin's record as a match
    // and the forged one as a mismatch.
    EXPECT_EQ(status.pendingCandidates, 0u);
    EXPECT_EQ(status.matches, 1u);
    EXPECT_EQ(status.mismatches, 1u);
}

TEST(ChainGuardConcurrency, OffersFromManyThreadsAreAllCountedWhileTraining) {
    // Connection threads offer while the ChainGuard thread trains.
    ChainGuardNeural model;
    ASSERT_TRUE(model.initialize());
    const std::string genesisRecord = model.checkpoint();
    constexpr int threads = 4;
    constexpr int offersPerThread = 200;
    {
        // The threads are joined when this vector is destroyed at the end of the block, so the
        // status below is read after the last offer. The model and the record are declared outside
        // the block because the threads hold references to them.
        std::vector<std::jthread> peers;
        for (int t = 0; t < threads; ++t) {
            peers.emplace_back([&] {
                for (int i = 0; i < offersPerThread; ++i) EXPECT_TRUE(model.offerCheckpoint(genesisRecord, false));
            });
        }
        advanceTo(model, 200);  // stays within the history, so height 0 remains comparable
    }
    const auto status = model.status();
    // Height 0 is already reached, so each offer is compared at once and never queued: 4 * 200 =
    // 800 matches, and a lost update would leave fewer.
    EXPECT_EQ(status.matches, uint64_t{threads} * offersPerThread);
    EXPECT_EQ(status.height, 200u);
    EXPECT_EQ(status.epochs, 1u);
}

}  // namespace
