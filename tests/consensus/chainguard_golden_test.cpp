// One long run compared with values computed outside this code base
// (tests/data/generators/chainguard_golden.py): the model trained on a
// synthetic chain must reach the same state bytes, counters and checkpoint.
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "chainguard_test_helpers.h"
#include "consensus/AI_Neural_Link.h"
#include "support/test_data.h"

namespace {

using namespace ChainGuardV1;
using chainguard_test::blockHashAt;

// The JSON is read on the first call and kept for the whole process, so the per-height lookups do
// not parse the file again and the returned reference stays valid.
const nlohmann::json& run() {
    static const nlohmann::json data = orvane::test::readJson("chainguard_golden.json")["run"];
    return data;
}

std::array<int, 8> goldenFeatures(uint32_t height) {
    // Heights start at 1 and rows at 0. For height 0 the unsigned subtraction would wrap to a huge
    // index, and at() would throw.
    const auto& row = run()["features"].at(height - 1);
    std::array<int, 8> features{};
    for (size_t k = 0; k < features.size(); ++k) features[k] = row.at(k).get<int>();
    return features;
}

TEST(ChainGuardGolden, ModelReplaysTheIndependentRun) {
    std::map<uint32_t, nlohmann::json> snapshots;
    // Snapshots exist only for some heights, so they are indexed by height and the replay looks
    // each one up as it passes.
    for (const auto& snapshot : run()["snapshots"]) snapshots[snapshot["height"].get<uint32_t>()] = snapshot;
    const auto steps = static_cast<uint32_t>(run()["features"].size());
    // At least 300 steps guarantee that the run crosses the batch update at step 200 and then
    // trains on with the changed weights.
    ASSERT_GE(steps, 300u);

    ChainGuardNeural model;
    ASSERT_TRUE(model.initialize());
    for (uint32_t height = 1; height <= steps; ++height) {
        // Each step names the model's current tip as its parent, so the heights must be replayed
        // in order without gaps.
        ASSERT_TRUE(model.advance(goldenFeatures(height), height, model.status().tipHash, blockHashAt(height)));
        const auto snapshot = snapshots.find(height);
        if (snapshot == snapshots.end()) continue;

        const auto& expected = snapshot->second;
        const auto status = model.status();
        const std::string record = model.checkpoint();
        // Only the state section is hashed, so a difference here points to the training arithmetic
        // and not to the profile, tip or closing digest.
        EXPECT_EQ(sha3Hex(record.substr(CHECKPOINT_STATE_OFFSET, STATE_BYTES)),
                  expected["stateBytesSha3"].get<std::string>())
            << "height " << height;
        EXPECT_EQ(status.sampleCount, expected["sampleCount"].get<uint32_t>()) << height;
        EXPECT_EQ(status.epochs, expected["epochs"].get<uint32_t>()) << height;
        EXPECT_EQ(status.lastEpochHeight, expected["lastEpochHeight"].get<uint32_t>()) << height;
        EXPECT_EQ(status.lastLoss, expected["lastLoss"].get<uint64_t>()) << height;
    }
}

TEST(ChainGuardGolden, CheckpointOfTheRunMatches) {
    const auto& expected = run()["checkpoint"];
    const auto height = expected["height"].get<uint32_t>();
    State state;
    // Replays the steps on a bare State, without the model's tip and history handling, so this
    // test covers trainStep and encodeCheckpoint alone.
    for (uint32_t h = 1; h <= height; ++h) trainStep(state, goldenFeatures(h), h);

    const std::string record = encodeCheckpoint(expected["profileHash"].get<std::string>(), height,
                                                expected["tipHash"].get<std::string>(), state);
    ASSERT_EQ(record.size(), CHECKPOINT_BYTES);
    // The closing digest is checked apart from the hash of the whole record, which also covers the
    // digest's own 64 characters.
    EXPECT_EQ(record.substr(CHECKPOINT_DIGEST_OFFSET), expected["closingDigest"].get<std::string>());
    EXPECT_EQ(sha3Hex(record), expected["recordSha3"].get<std::string>());
}

}  // namespace
