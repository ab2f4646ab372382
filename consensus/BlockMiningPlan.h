// How the mining loop sizes its batches for a machine: CPU workers and
// nonces per CPU batch from the hardware threads, and nonces per GPU batch
// from the walk length (about 2^25 walk steps per launch). Pure.
#pragma once

#include <cstdint>

struct MiningPlan {
    uint32_t cpuThreads;
    uint32_t cpuBatch;
    uint32_t gpuBatch;
};

// The plan for `hardwareThreads` threads (0 counts as 1) and the walk length.
[[nodiscard]] MiningPlan planMining(unsigned hardwareThreads, uint32_t ramWalkSteps) noexcept;
