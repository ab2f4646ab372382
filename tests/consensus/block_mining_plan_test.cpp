#include "consensus/BlockMiningPlan.h"

#include <gtest/gtest.h>

namespace {

TEST(MiningPlan, SizesBatchesForTheMachineAndTheWalk) {
    const struct {
        unsigned hardwareThreads;
        uint32_t steps;
        MiningPlan expected;
    } table[] = {
        {0, 1024, {1, 16, 32768}},       // unknown: one worker
        {1, 1024, {1, 16, 32768}},
        {2, 1024, {1, 16, 32768}},
        {8, 1024, {7, 112, 32768}},
        {300, 1024, {299, 4096, 32768}}, // the CPU search caps its workers itself
        {8, 14746, {7, 112, 2275}},
        {8, 1, {7, 112, 65536}},         // no walk to size by
        {8, 100, {7, 112, 65536}},       // clamped from above
        {8, 40000, {7, 112, 1024}},      // clamped from below
    };
    for (const auto& row : table) {
        const MiningPlan plan = planMining(row.hardwareThreads, row.steps);
        EXPECT_EQ(plan.cpuThreads, row.expected.cpuThreads) << row.hardwareThreads;
        EXPECT_EQ(plan.cpuBatch, row.expected.cpuBatch) << row.hardwareThreads;
        EXPECT_EQ(plan.gpuBatch, row.expected.gpuBatch) << row.steps;
    }
}

}  // namespace
