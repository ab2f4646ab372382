// The mining front end: fixes the Merkle root and memory profile of an
// assembled block, prepares the dataset and engine context, and searches
// nonces in batches on the CPU, or on a GPU and the CPU together, until a
// nonce meets the target or the caller asks it to stop. One report line per
// phase and per batch goes to standard output.
#include <algorithm>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/format.hpp>

#include "consensus/Block.h"
#include "consensus/BlockBoostUtils.h"
#include "consensus/BlockMiningEngine.h"
#include "consensus/BlockMiningPlan.h"
#include "pow/poworv.h"
#include "pow/worker_crew.h"

namespace {

constexpr uint64_t kNonceSpace = uint64_t{1} << 32;  // nonces per timestamp

void report(const std::string& code, const std::string& message) {
    std::cout << BlockBoostUtils::formatInfo(code, message) << std::endl;
}

// The process-wide PoWOrV engine, with the CPU worker threads of one mining
// run: started by the first CPU batch, woken for every later one, joined when
// the run ends (normally or by an exception).
class PoWOrVEngine final : public MiningEngine {
public:
    MiningPlan planFor(uint32_t ramWalkSteps) override {
        // hardware_concurrency may return 0 when the count is unknown; planMining then keeps its
        // single-thread defaults.
        return planMining(std::thread::hardware_concurrency(), ramWalkSteps);
    }
    int64_t unixTime() override { return static_cast<int64_t>(std::time(nullptr)); }
    std::recursive_mutex& contextMutex() override { return PoWOrV::getContextMutex(); }
    void prepare(const std::vector<uint8_t>& header, uint32_t bits, uint32_t vramMB, uint32_t ramWalkSteps) override {
        const uint32_t sizeMB = OrvanePoWOrV::ramBufferMiB(bits, Block::HARDCORE_POWORV_SCALING);
        PoWOrV::generateRamBuffer(sizeMB, vramMB, ramWalkSteps);
        PoWOrV::init(header);
        PoWOrV::setDifficulty(bits);
    }
    bool gpuReady() override { return PoWOrV::gpuInitPersistent() && PoWOrV::gpuUpdateHeaderAndTarget(); }
    void gpuShutdown() override { PoWOrV::gpuShutdownPersistent(); }
    PoWOrV::GPUResult mineHybrid(uint64_t start, uint32_t gpuCount, uint32_t cpuCount, uint32_t cpuThreads) override {
        return PoWOrV::mineHybridFullPersistent(cpuCrew_, start, gpuCount, cpuCount, cpuThreads);
    }
    PoWOrV::GPUResult mineCpu(uint64_t start, uint32_t count, uint32_t cpuThreads) override {
        return PoWOrV::mineCPU(cpuCrew_, start, count, cpuThreads);
    }

private:
    PoWOrV::WorkerCrew cpuCrew_;
};

// Seconds since `start` with millisecond resolution, never below 0.001.
double secondsSince(const boost::posix_time::ptime& start) {
    // Both readings are local wall-clock time, so a clock set back during the run makes this
    // negative; the floor below then applies, and it also keeps hashRate from dividing by zero.
    const auto elapsed = boost::posix_time::microsec_clock::local_time() - start;
    return std::max(static_cast<double>(elapsed.total_milliseconds()) / 1000.0, 0.001);
}

// Hashes per second since `start`.
double hashRate(uint64_t hashes, const boost::posix_time::ptime& start) {
    return static_cast<double>(hashes) / secondsSince(start);
}

std::string elapsedText(const boost::posix_time::ptime& start) {
    return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time() - start);
}

struct BatchOutcome {
    PoWOrV::GPUResult result;
    // Fewer than the batch asked for when the GPU drops out; the caller advances by this number,
    // so the unsearched nonces are taken up by the next batch.
    uint32_t counted;  // nonces searched
};

// One batch from `first`, under the engine's context mutex for its whole
// length. A GPU that cannot be re-armed is shut down and `useGpu` cleared
// for the rest of the call; the batch then runs its CPU share alone.
BatchOutcome searchBatch(MiningEngine& engine, const Block& block, const std::vector<uint8_t>& header,
                         const MiningPlan& plan, uint64_t first, uint32_t batch, bool& useGpu) {
    // Capping the CPU share keeps `batch - cpuCount` from wrapping below zero: a final batch of
    // 100 with a CPU batch of 240 gives 100 CPU nonces and 0 GPU nonces.
    const uint32_t cpuCount = std::min(plan.cpuBatch, batch);
    std::lock_guard<std::recursive_mutex> lock(engine.contextMutex());
    // Repeated for each batch because the engine is process-wide: other code may have set another
    // header or target while the mutex was free.
    engine.prepare(header, block.bits, block.vramMB, block.ramWalkSteps);
    if (useGpu && engine.gpuReady()) {
        return {engine.mineHybrid(first, batch - cpuCount, cpuCount, plan.cpuThreads), batch};
    }
    if (useGpu) engine.gpuShutdown();
    useGpu = false;
    // Reports the CPU share only. With 65536 GPU and 240 CPU nonces planned from 0, a GPU failure
    // searches 0 to 239 and the loop resumes at 240.
    return {engine.mineCpu(first, cpuCount, plan.cpuThreads), cpuCount};
}

void writeStopReport(const std::string& sessionId, const std::string& duration, uint64_t hashes, double megaRate) {
    std::cout << "\n"
              << BlockBoostUtils::formatWarning(
                     "POWORV_MINING_STOPPED",
                     (boost::format("[PoWOrV] Mining process stopped\nSession: %1%\nDuration: %2%\nTotal hashes: "
                                    "%3$llu\nAverage rate: %4$.2f MH/s") %
                      sessionId % duration % hashes % megaRate).str())
              << std::endl;
}

void writeFoundReport(const std::string& hash, uint64_t nonce, const std::string& elapsed, double rate,
                      const std::string& sessionId) {
    std::cout << "\n"
              << BlockBoostUtils::formatInfo(
                     "POWORV_BLOCK_FOUND",
                     (boost::format("*** BLOCK MINED SUCCESSFULLY WITH POWORV! ***\nHash: %1%\nNonce: %2%\nTotal time: "
                                    "%3%\nAverage hash rate: %4$.2f H/s\nMining session: %5%") %
                      hash % nonce % elapsed % rate % sessionId).str())
              << std::endl;
}

}  // namespace

MiningPlan planMining(unsigned hardwareThreads, uint32_t ramWalkSteps) noexcept {
    MiningPlan plan{1, 16, 65536};
    if (hardwareThreads >= 2) {
        // Each worker gets 16 nonces per batch: 8 hardware threads give 7 workers and 112 nonces.
        // The 4096 cap is reached at 257 threads, after which a batch no longer grows with the
        // worker count.
        plan.cpuThreads = hardwareThreads - 1;
        plan.cpuBatch = std::min<uint32_t>(16 * (hardwareThreads - 1), 4096);
    }
    // 4096 steps give 33554432 / 4096 = 8192 nonces. Up to 512 steps the upper bound of 65536
    // holds, and from 32768 steps the lower bound of 1024. The test keeps a walk length of 0 from
    // dividing by zero.
    if (ramWalkSteps > 1) plan.gpuBatch = std::clamp<uint32_t>(33554432 / ramWalkSteps, 1024, 65536);
    return plan;
}

void Block::mine(const std::atomic<bool>& keepRunning) {
    PoWOrVEngine engine;
    mineBlockWith(*this, keepRunning, engine);
}

// Once the search has begun, a normal return leaves one of two states: a found block carries its
// nonce and hash, a stopped one an empty hash. The Merkle root, the memory profile and possibly
// the timestamp are changed either way. Exceptions from building the header or from the engine
// pass through to the caller.
void mineBlockWith(Block& block, const std::atomic<bool>& keepRunning, MiningEngine& engine) {
    report("POWORV_MINING_START",
           (boost::format("[PoWOrV] Starting mining for block #%1% (bits=0x%2$X)") % block.index % block.bits).str());

    block.merkleRoot = block.calculateMerkleRoot();
    if (block.merkleRoot.empty()) {
        std::cerr << BlockBoostUtils::formatError("MERKLE_ROOT", "Failed to calculate Merkle root") << std::endl;
        return;
    }
    report("MERKLE_ROOT", (boost::format("[PoWOrV] Calculated Merkle root: %1%") % block.merkleRoot).str());

    // Both values go into the header, so they must be set before it is built; calculateHashPoWOrV
    // derives them again from `bits` and rejects a block that differs.
    block.vramMB = OrvanePoWOrV::ramBufferMiB(block.bits, Block::HARDCORE_POWORV_SCALING);
    block.ramWalkSteps = OrvanePoWOrV::ramWalkSteps(block.bits, Block::HARDCORE_POWORV_SCALING);
    report("CONSENSUS_PARAMS", (boost::format("[PoWOrV] Consensus parameters: VRAM=%1% MB, RAM Walk Steps=%2%") %
                                block.vramMB % block.ramWalkSteps).str());

    std::vector<uint8_t> header = block.buildPowHeader();
    report("POWORV_INIT", "[PoWOrV] Initializing PoWOrV algorithm...");

    report("POWORV_RAM_GEN", (boost::format("[PoWOrV] Ensuring ADAPTIVE RAM buffer (%1% MB for bits=0x%2$X)...") %
                              OrvanePoWOrV::ramBufferMiB(block.bits, Block::HARDCORE_POWORV_SCALING) % block.bits)
                                 .str());
    // Comes before gpuReady, which arms the GPU with the header and target set here.
    engine.prepare(header, block.bits, block.vramMB, block.ramWalkSteps);
    report("TARGET_CALCULATED", (boost::format("[PoWOrV] Mining target set (bits: 0x%1$X)") % block.bits).str());

    const boost::posix_time::ptime start = boost::posix_time::microsec_clock::local_time();
    const std::string sessionId = BlockBoostUtils::generateBlockId();
    report("MINING_SESSION", (boost::format("[PoWOrV] Mining session ID: %1%") % sessionId).str());

    const MiningPlan plan = engine.planFor(block.ramWalkSteps);
    bool useGpu = engine.gpuReady();
    // Another shutdown follows at the end of the run, so an engine must accept repeated calls.
    if (!useGpu) engine.gpuShutdown();
    report("POWORV_MINING", (boost::format("[PoWOrV] Starting %1% mining; GPU batch=%2%, CPU batch=%3% (bits=0x%4$X)") %
                             (useGpu ? "hybrid GPU+CPU" : "CPU/RAM") % (useGpu ? plan.gpuBatch : 0) % plan.cpuBatch %
                             block.bits).str());

    // 64 bits wide so that it can reach 2^32 itself, the value that triggers a new timestamp,
    // without wrapping to 0.
    uint64_t next = 0;
    uint64_t hashes = 0;
    PoWOrV::GPUResult result{};
    // Read between batches only, so a stop request waits for the running batch; if that batch
    // finds a nonce, the block still counts as mined. A flag that is false from the start leaves
    // `result` zeroed and goes to the stop path.
    while (keepRunning.load()) {
        if (next >= kNonceSpace) {
            // Every timestamp covers the nonces 0 .. 2^32 - 1; then time moves on.
            const int64_t previous = block.timestamp;
            next = 0;
            block.timestamp = engine.unixTime();
            // The timestamp is part of the header, so the old header bytes no longer describe the
            // block and the engine needs the new ones.
            header = block.buildPowHeader();
            engine.prepare(header, block.bits, block.vramMB, block.ramWalkSteps);
            report("TIMESTAMP_UPDATE", (boost::format("[PoWOrV] Timestamp updated: %1% -> %2%") %
                                        BlockBoostUtils::formatTimestamp(previous) %
                                        BlockBoostUtils::formatTimestamp(block.timestamp)).str());
        }

        const uint64_t planned = uint64_t{useGpu ? plan.gpuBatch : 0} + plan.cpuBatch;
        // The last batch is cut to end exactly at 2^32. With 65536 + 240 = 65776 nonces per batch,
        // 65296 full batches reach 4294909696 and the last one takes the remaining 57600.
        const uint32_t batch = static_cast<uint32_t>(std::min<uint64_t>(planned, kNonceSpace - next));
        const BatchOutcome outcome = searchBatch(engine, block, header, plan, next, batch, useGpu);
        result = outcome.result;
        // Added before the `found` test, so a successful batch counts in full even when its nonce
        // came early.
        hashes += outcome.counted;
        if (result.found) break;
        next += outcome.counted;
        report("POWORV_MINING_PROGRESS", (boost::format("[PoWOrV] Nonce: %1% | Elapsed: %2% | Rate: %3$.2f MH/s") % next %
                                          elapsedText(start) % (hashRate(hashes, start) / 1000000.0)).str());
    }

    if (!result.found) {
        block.hash.clear();
        // Duration and rate are read before the GPU shutdown so that its time does not count.
        const std::string duration = elapsedText(start);
        const double megaRate = hashRate(hashes, start) / 1000000.0;
        engine.gpuShutdown();
        writeStopReport(sessionId, duration, hashes, megaRate);
        return;
    }

    block.nonce = result.nonce;
    block.hash = PoWOrV::hashToHex(result.hash);
    writeFoundReport(block.hash, block.nonce, elapsedText(start), hashRate(hashes, start), sessionId);
    engine.gpuShutdown();
}
