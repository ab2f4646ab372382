// The mining loop over a scripted engine: no dataset and no hashing, so the
// loop's own rules (batch sizes, the limit at 2^32 nonces, the renewed
// timestamp, the fall-back from a failing GPU to the CPU) run in
// milliseconds. The real engine is mined in block_mining_slow_test.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/Block.h"
#include "consensus/BlockBoostUtils.h"
#include "consensus/BlockMiningEngine.h"
#include "pow/sha3_digest.h"

namespace {


// One search the loop asked for.
struct Search {
    bool hybrid;
    uint64_t start;
    uint64_t gpuCount;
    uint64_t cpuCount;
    bool operator==(const Search&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Search& s) {
    return out << (s.hybrid ? "hybrid(" : "cpu(") << s.start << ", " << s.gpuCount << ", " << s.cpuCount << ")";
}

// Answers from a script and records every call. It clears keepRunning once
// `searchLimit` searches have been made; `gpuAnswers` is how many gpuReady
// calls answer yes before every later one says no.
class ScriptedEngine final : public MiningEngine {
public:
    ScriptedEngine(std::atomic<bool>& keepRunning, MiningPlan plan) : keepRunning_(keepRunning), plan_(plan) {}

    size_t searchLimit = 4;
    int gpuAnswers = 0;
    int64_t clock = 1789400000;
    std::optional<uint64_t> winner;
    std::vector<Search> searches;
    std::vector<std::vector<uint8_t>> preparedHeaders;
    int gpuShutdowns = 0;

    MiningPlan planFor(uint32_t) override { return plan_; }
    int64_t unixTime() override { return clock; }
    std::recursive_mutex& contextMutex() override { return mutex_; }
    void prepare(const std::vector<uint8_t>& header, uint32_t, uint32_t, uint32_t) override {
        preparedHeaders.push_back(header);
    }
    bool gpuReady() override { return gpuAnswers-- > 0; }
    void gpuShutdown() override { ++gpuShutdowns; }
    PoWOrV::GPUResult mineHybrid(uint64_t start, uint32_t gpuCount, uint32_t cpuCount, uint32_t) override {
        return search({true, start, gpuCount, cpuCount});
    }
    PoWOrV::GPUResult mineCpu(uint64_t start, uint32_t count, uint32_t) override {
        return search({false, start, 0, count});
    }

private:
    PoWOrV::GPUResult search(const Search& asked) {
        searches.push_back(asked);
        if (searches.size() >= searchLimit) keepRunning_ = false;
        if (winner && *winner >= asked.start && *winner - asked.start < asked.gpuCount + asked.cpuCount) {
            PoWOrV::Hash32 hash{};
            hash[0] = 0x0a;
            hash[31] = 0xb5;
            return {true, *winner, PoWOrV::Hash32{}, hash};
        }
        return {};
    }

    std::atomic<bool>& keepRunning_;
    MiningPlan plan_;
    std::recursive_mutex mutex_;
};

Block assembledBlock() {
    Block block(1, 1789330000, "mined in a test", std::string(64, 'a'));
    block.stateRoot = std::string(64, 'b');
    Transaction coinbase;
    coinbase.timestamp = 1789330000;
    coinbase.outputs.emplace_back(10000000000, std::string(40, 'c'));
    coinbase.id = coinbase.calculateId();
    block.addTransaction(coinbase);
    return block;
}

// Runs the loop; returns its standard output.
std::string mine(Block& block, std::atomic<bool>& keepRunning, ScriptedEngine& engine) {
    testing::internal::CaptureStdout();
    mineBlockWith(block, keepRunning, engine);
    return testing::internal::GetCapturedStdout();
}

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Every timestamp covers the nonces 0 .. 2^32 - 1 exactly: the batch that
// would cross 2^32 is cut there (the CPU keeps its share, the GPU gets what
// is left), and the next one starts again at 0 under a renewed timestamp,
// whose header the engine is given before it searches.
TEST(MiningLoop, CutsTheBatchAt2To32AndRestartsUnderANewTimestamp) {
    constexpr uint64_t u = uint64_t{1} << 29;  // 2^32 = 8u
    const struct {
        const char* label;
        MiningPlan plan;
        int gpuAnswers;
        std::vector<Search> expected;
    } cases[] = {
        {"CPU alone", {3, static_cast<uint32_t>(6 * u), 1024}, 0,
         {{false, 0, 0, 6 * u}, {false, 6 * u, 0, 2 * u}, {false, 0, 0, 6 * u}}},
        {"GPU and CPU", {3, static_cast<uint32_t>(u), static_cast<uint32_t>(4 * u)}, 1000,
         {{true, 0, 4 * u, u}, {true, 5 * u, 2 * u, u}, {true, 0, 4 * u, u}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::atomic<bool> keepRunning{true};
        ScriptedEngine engine(keepRunning, c.plan);
        engine.searchLimit = 3;
        engine.gpuAnswers = c.gpuAnswers;
        Block block = assembledBlock();
        const Block before = block;
        const std::string output = mine(block, keepRunning, engine);

        EXPECT_EQ(engine.searches, c.expected);
        EXPECT_EQ(block.timestamp, engine.clock);
        Block renewed = before;
        renewed.merkleRoot = block.merkleRoot;
        renewed.timestamp = engine.clock;
        const std::vector<uint8_t> renewedHeader = renewed.buildPowHeader();
        ASSERT_EQ(engine.preparedHeaders.size(), 5u);  // start, two batches, the renewal, one batch
        EXPECT_NE(engine.preparedHeaders[2], renewedHeader);
        EXPECT_EQ(engine.preparedHeaders[3], renewedHeader);
        EXPECT_EQ(engine.preparedHeaders[4], renewedHeader);
        EXPECT_EQ(count(output, "TIMESTAMP_UPDATE: [PoWOrV] Timestamp updated: " +
                                    BlockBoostUtils::formatTimestamp(before.timestamp) + " -> " +
                                    BlockBoostUtils::formatTimestamp(engine.clock) + "\n"),
                  1u);
        EXPECT_TRUE(block.hash.empty());
    }
}

// A GPU that cannot be re-armed is shut down once and the rest of the call
// mines on the CPU alone, in CPU-sized batches that continue the nonces.
TEST(MiningLoop, FallsBackToTheCpuForTheRestOfTheCallWhenTheGpuFails) {
    std::atomic<bool> keepRunning{true};
    ScriptedEngine engine(keepRunning, {3, 16, 64});
    engine.gpuAnswers = 3;  // the start and two batches
    engine.searchLimit = 5;
    Block block = assembledBlock();
    const std::string output = mine(block, keepRunning, engine);

    const std::vector<Search> expected = {
        {true, 0, 64, 16}, {true, 80, 64, 16}, {false, 160, 0, 16}, {false, 176, 0, 16}, {false, 192, 0, 16}};
    EXPECT_EQ(engine.searches, expected);
    EXPECT_EQ(engine.gpuAnswers, -1) << "the GPU is asked once after it failed, not again";
    EXPECT_EQ(engine.gpuShutdowns, 2) << "once at the failure, once at the end";
    EXPECT_NE(output.find("Starting hybrid GPU+CPU mining; GPU batch=64, CPU batch=16"), std::string::npos);
    EXPECT_NE(output.find("Total hashes: 208\n"), std::string::npos);
}

// A winner ends the loop at once with its nonce and hash in the block.
TEST(MiningLoop, AWinnerEndsTheLoopWithItsNonceAndHash) {
    std::atomic<bool> keepRunning{true};
    ScriptedEngine engine(keepRunning, {1, 16, 1024});
    engine.winner = 37;
    engine.searchLimit = 100;
    Block block = assembledBlock();
    const std::string output = mine(block, keepRunning, engine);

    EXPECT_EQ(engine.searches.size(), 3u);
    EXPECT_EQ(block.nonce, 37u);
    EXPECT_EQ(block.hash, "0a" + std::string(60, '0') + "b5");
    EXPECT_EQ(engine.gpuShutdowns, 2) << "at the start without a GPU, and at the end";
    EXPECT_NE(output.find("*** BLOCK MINED SUCCESSFULLY WITH POWORV! ***\nHash: " + block.hash + "\nNonce: 37\n"),
              std::string::npos);
}

}  // namespace
