// What the mining loop asks of the proof-of-work engine, as one interface:
// Block::mine drives the PoWOrV engine through it, and a test can drive the
// same loop over an engine of its own (to walk past 2^32 nonces or fail a
// GPU on demand). The loop calls it from the mining thread only; the
// implementation guards its own state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "consensus/BlockMiningPlan.h"
#include "pow/poworv_result.h"

class Block;

class MiningEngine {
public:
    virtual ~MiningEngine() = default;

    // Batch sizes for the machine and the walk length.
    [[nodiscard]] virtual MiningPlan planFor(uint32_t ramWalkSteps) = 0;
    // The current Unix time, for a renewed block timestamp.
    [[nodiscard]] virtual int64_t unixTime() = 0;
    // Held by the loop over each whole batch.
    [[nodiscard]] virtual std::recursive_mutex& contextMutex() = 0;
    // Dataset, header and target for the header (the dataset found in its cache after the first time).
    virtual void prepare(const std::vector<uint8_t>& header, uint32_t bits, uint32_t vramMB, uint32_t ramWalkSteps) = 0;
    // True when the GPU context is ready for the current header and target.
    [[nodiscard]] virtual bool gpuReady() = 0;
    virtual void gpuShutdown() = 0;
    [[nodiscard]] virtual PoWOrV::GPUResult mineHybrid(uint64_t start, uint32_t gpuCount, uint32_t cpuCount,
                                                       uint32_t cpuThreads) = 0;
    [[nodiscard]] virtual PoWOrV::GPUResult mineCpu(uint64_t start, uint32_t count, uint32_t cpuThreads) = 0;
};

// The mining loop of Block::mine over the given engine (see Block::mine).
void mineBlockWith(Block& block, const std::atomic<bool>& keepRunning, MiningEngine& engine);
