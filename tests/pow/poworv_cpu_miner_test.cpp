#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "pow/poworv.h"
#include "pow/poworv_engine.h"
#include "pow/poworv_walk.h"
#include "pow/worker_crew.h"

namespace {

std::vector<uint8_t> blockLikeHeader() {
    std::vector<uint8_t> header = {'O', 'R', 'V', 'P', 'O', 'W', '1', 0};
    for (uint8_t i = 0; header.size() < 164; ++i) header.push_back(static_cast<uint8_t>(i * 29 + 3));
    return header;
}

struct TargetCase {
    uint32_t bits;
    std::vector<std::pair<size_t, uint8_t>> nonZeroBytes;
};

TEST(EngineContext, ExpandsCompactBitsToABigEndianTarget) {
    const TargetCase cases[] = {
        {0x1e00ffff, {{3, 0xff}, {4, 0xff}}},
        {0x1d00ffff, {{4, 0xff}, {5, 0xff}}},
        {0x20ffffff, {{0, 0xff}, {1, 0xff}, {2, 0xff}}},
        {0x04123456, {{28, 0x12}, {29, 0x34}, {30, 0x56}}},
        {0x03123456, {{29, 0x12}, {30, 0x34}, {31, 0x56}}},
        {0x02123456, {{30, 0x12}, {31, 0x34}}},
        {0x01123456, {{31, 0x12}}},
        {0x1e800000, {{2, 0x80}}},  // the sign bit is a plain mantissa bit
        {0x21010000, {}},           // beyond 256 bits: no target at all
    };
    for (const auto& c : cases) {
        PoWOrV::setDifficulty(c.bits);
        PoWOrV::Hash32 expected{};
        for (const auto& [index, value] : c.nonZeroBytes) expected[index] = value;
        EXPECT_EQ(PoWOrV::getCurrentTarget(), expected) << std::hex << c.bits;
    }
}

TEST(EngineContext, AHashEqualToTheTargetIsValid) {
    PoWOrV::setDifficulty(0x1e00ffff);
    PoWOrV::Hash32 hash = PoWOrV::getCurrentTarget();
    EXPECT_TRUE(PoWOrV::isValidHash(hash));
    hash[31] = 1;
    EXPECT_FALSE(PoWOrV::isValidHash(hash));
    hash = PoWOrV::getCurrentTarget();
    hash[4] = 0xfe;
    hash[31] = 0xff;
    EXPECT_TRUE(PoWOrV::isValidHash(hash));
}

struct WorkerCase {
    uint32_t requested;
    uint32_t count;
    unsigned hardware;
    uint32_t expected;
};

TEST(CpuMiner, ChoosesItsWorkerCount) {
    const WorkerCase cases[] = {
        {0, 1000, 16, 15}, {0, 1000, 2, 2}, {0, 1000, 1, 1}, {0, 1000, 0, 1}, {0, 1000, 128, 64},
        {0, 1000, 3, 2},   {8, 3, 16, 3},   {100, 1000, 4, 64}, {5, 1000, 1, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PoWOrV::cpuWorkerCount(c.requested, c.count, c.hardware), c.expected)
            << c.requested << " requested, " << c.count << " nonces, " << c.hardware << " hardware threads";
    }
}

TEST(CpuMiner, FinalizeRefusesWithoutADataset) {
    PoWOrV::freeRamBuffer();
    try {
        (void)PoWOrV::finalizeCPU(1, PoWOrV::Hash32{});
        FAIL() << "hashed without a dataset";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "PoWOrV RAM dataset is not initialized before CPU finalization");
    }
    std::atomic<bool> stop{false};
    EXPECT_THROW((void)PoWOrV::mineCPUPrepared(0, 10, 2, stop), std::logic_error);
}

// The in-memory walk and the low-memory walk are one template; over the same
// words (a 1 MiB dataset here) they must give the same bytes.
TEST(CpuMiner, InMemoryHashEqualsTheRecomputingWalkOverTheSameWords) {
    PoWOrV::generateRamBuffer(1, 1, 1024);
    PoWOrV::setDifficulty(0x1e00ffff);  // 1024 steps
    const auto seed = PoWOrV::detail::seedLanes(PoWOrV::detail::datasetSeed(1, 1024));
    const auto header = blockLikeHeader();
    for (const uint64_t nonce : {0ULL, 1ULL, 0xfedcba9876543210ULL, ~0ULL}) {
        const auto h1 = PoWOrV::calculateH1ForHeader(header, nonce);
        const uint64_t acc = PoWOrV::detail::walkAccumulator(
            nonce, h1, 1024, 131072, [&seed](uint64_t i) { return PoWOrV::detail::datasetWord(seed, i); });
        EXPECT_EQ(PoWOrV::finalizeCPU(nonce, h1), PoWOrV::detail::closingDigests(nonce, h1, acc)) << nonce;
    }
}

// The in-memory walk reduces indices with a mask when N is a power of two and
// divides otherwise; both must give idx mod N for every index.
TEST(CpuMiner, ReducesWalkIndicesModuloTheWordCount) {
    const uint64_t wordCounts[] = {1, 2, 131072, 268435456, 3, 393216, 454295552, ~uint64_t{0}};
    for (const uint64_t words : wordCounts) {
        const PoWOrV::detail::WordIndexReducer reduce(words);
        for (const uint64_t idx : {uint64_t{0}, uint64_t{1}, words - 1, words, words + 1, uint64_t{1} << 63, ~uint64_t{0}}) {
            EXPECT_EQ(reduce(idx), idx % words) << idx << " mod " << words;
        }
    }
}

// The miner walks several nonces at once; each must come out as if walked
// alone, whatever the group size, over a power-of-two word count (masked)
// and another one (divided).
TEST(CpuMiner, InterleavedWalksEqualSingleWalks) {
    const auto header = blockLikeHeader();
    for (const uint64_t mebibytes : {1u, 3u}) {
        PoWOrV::generateRamBuffer(mebibytes, mebibytes, 1024);
        const auto& words = PoWOrV::getRamBufferRef();
        for (const size_t lanes : {1u, 2u, 7u, 8u, 15u, 16u, 31u, 32u}) {
            PoWOrV::detail::WalkRegisters walks[32];
            PoWOrV::Hash32 h1s[32];
            for (size_t j = 0; j < lanes; ++j) {
                h1s[j] = PoWOrV::calculateH1ForHeader(header, 31 * j + lanes);
                walks[j] = PoWOrV::detail::startWalk(31 * j + lanes, h1s[j]);
            }
            const auto never = [] { return false; };
            ASSERT_TRUE(
                PoWOrV::detail::walkInterleavedInMemory(walks, lanes, 1024, words.data(), words.size(), never));
            for (size_t j = 0; j < lanes; ++j) {
                const uint64_t alone = PoWOrV::detail::walkAccumulator(31 * j + lanes, h1s[j], 1024, words.size(),
                                                                       [&words](uint64_t i) { return words[i]; });
                EXPECT_EQ(walks[j].acc, alone) << "lane " << j << " of " << lanes << " over " << mebibytes << " MiB";
            }
        }
    }
}

// A stop must end a group's walk within one step, not after the group's
// thousands of steps: the walk asks before every round and gives up at once.
TEST(CpuMiner, InterleavedWalkAsksToStopBeforeEveryRound) {
    PoWOrV::generateRamBuffer(1, 1, 1024);
    const auto& words = PoWOrV::getRamBufferRef();
    for (const uint32_t stopAfter : {0u, 1u, 500u, 1023u}) {
        PoWOrV::detail::WalkRegisters walks[8];
        for (size_t j = 0; j < 8; ++j) walks[j] = PoWOrV::detail::startWalk(j, PoWOrV::Hash32{});
        uint32_t asked = 0;
        const auto stopLater = [&asked, stopAfter] { return asked++ == stopAfter; };
        EXPECT_FALSE(PoWOrV::detail::walkInterleavedInMemory(walks, 8, 1024, words.data(), words.size(), stopLater))
            << stopAfter;
        EXPECT_EQ(asked, stopAfter + 1) << "rounds walked after the stop";
    }
}

class CpuSearch : public testing::Test {
protected:
    void SetUp() override {
        PoWOrV::generateRamBuffer(1, 1, 1024);
        PoWOrV::init(blockLikeHeader());
    }
    std::atomic<bool> stop{false};
};

TEST_F(CpuSearch, NothingToDoReturnsAtOnce) {
    PoWOrV::setDifficulty(0x20ffffff);
    EXPECT_FALSE(PoWOrV::mineCPUPrepared(5, 0, 4, stop).found);
    stop = true;
    EXPECT_FALSE(PoWOrV::mineCPUPrepared(5, 100, 4, stop).found);
}

// With a 1-in-16 target a range of 40 nonces holds a winner more often than
// not: the search must find one exactly when the hashes computed one by one
// say so, and report it whole. The ranges are chosen so that both answers are
// asked for: the first range with a winner, the first without, and one that
// wraps around 2^64.
TEST_F(CpuSearch, ReportsAWinnerExactlyWhenTheRangeHoldsOne) {
    PoWOrV::setDifficulty(0x200fffff);
    const PoWOrV::Hash32 target = PoWOrV::getCurrentTarget();
    const auto header = blockLikeHeader();
    const uint32_t count = 40;
    const auto holdsWinner = [&](uint64_t start) {
        bool any = false;
        for (uint32_t a = 0; a < count; ++a) {
            const uint64_t nonce = start + a;
            any |= PoWOrV::meetsTarget(PoWOrV::finalizeCPU(nonce, PoWOrV::calculateH1ForHeader(header, nonce)), target);
        }
        return any;
    };
    std::vector<std::pair<uint64_t, bool>> ranges;  // start, holds a winner
    bool withWinner = false;
    bool withoutWinner = false;
    for (uint64_t start = 0; start < 200 * count && !(withWinner && withoutWinner); start += count) {
        const bool any = holdsWinner(start);
        if (any ? withWinner : withoutWinner) continue;
        (any ? withWinner : withoutWinner) = true;
        ranges.emplace_back(start, any);
    }
    ASSERT_TRUE(withWinner && withoutWinner) << "no range of each kind among the first 200";
    ranges.emplace_back(~0ULL - 20, holdsWinner(~0ULL - 20));

    for (const auto& [start, anyWinner] : ranges) {
        stop = false;
        const PoWOrV::GPUResult result = PoWOrV::mineCPUPrepared(start, count, 4, stop);
        EXPECT_EQ(result.found, anyWinner) << start;
        if (!result.found) {
            EXPECT_FALSE(stop.load()) << "a search without a winner leaves the stop flag alone";
            continue;
        }
        EXPECT_LT(result.nonce - start, count);
        EXPECT_EQ(result.h1, PoWOrV::calculateH1ForHeader(header, result.nonce));
        EXPECT_EQ(result.hash, PoWOrV::finalizeCPU(result.nonce, result.h1));
        EXPECT_TRUE(PoWOrV::meetsTarget(result.hash, target));
        EXPECT_TRUE(stop.load());
    }
}

// Winning nonces as the miner found them when it started its workers for
// every search, on the 1 MiB stand-in; it must go on finding exactly these.
// Each range is searched by one worker or holds winners for one worker only
// (two or three of them, in different groups of nonces walked together), so
// the answer does not hang on which worker finishes first: it is that
// worker's lowest winner.
struct FrozenWin {
    uint32_t bits;
    uint64_t start;
    uint32_t count;
    uint32_t threads;
    uint64_t nonce;
};

const FrozenWin kFrozenWins[] = {
    {0x200fffff, 0, 200, 1, 7},
    {0x200fffff, ~0ULL - 5, 40, 1, ~0ULL},  // the last nonce before the wrap
    {0x2000ffff, 0, 2000, 1, 352},
    {0x2000ffff, 28913, 120, 3, 28938},  // worker 1 also wins at offset 49
    {0x2000ffff, 91724, 120, 3, 91736},  // worker 0 also wins at offsets 57 and 84
    {0x2000ffff, 84745, 280, 7, 84830},  // worker 1 also wins at offset 246
    {0x2000ffff, 94715, 280, 7, 94815},  // worker 2 also wins at offset 268
};

// Both with workers started for the one search and with one crew kept over
// every search, as a mining run keeps it.
TEST_F(CpuSearch, FindsTheSameWinnersAsBefore) {
    PoWOrV::WorkerCrew crew;
    for (const bool sharedCrew : {false, true}) {
        for (const auto& c : kFrozenWins) {
            PoWOrV::setDifficulty(c.bits);
            stop = false;
            const PoWOrV::GPUResult result = sharedCrew
                                                 ? PoWOrV::mineCPUPrepared(crew, c.start, c.count, c.threads, stop)
                                                 : PoWOrV::mineCPUPrepared(c.start, c.count, c.threads, stop);
            ASSERT_TRUE(result.found) << c.start;
            EXPECT_EQ(result.nonce, c.nonce) << c.start << " on " << c.threads << " workers, shared crew " << sharedCrew;
        }
    }
    EXPECT_EQ(crew.threadCount(), 6u);  // the caller is the seventh worker
}

// A crew that cannot start a worker fails the search before any nonce is
// walked, leaves the caller's stop flag alone and still serves later searches.
TEST_F(CpuSearch, AWorkerThatCannotStartFailsTheSearchAndSparesTheCrew) {
    int starts = 0;
    PoWOrV::WorkerCrew crew([&starts](std::function<void()> body) {
        if (++starts == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    });
    const FrozenWin& win = kFrozenWins[3];
    PoWOrV::setDifficulty(win.bits);
    EXPECT_THROW((void)PoWOrV::mineCPUPrepared(crew, win.start, win.count, win.threads, stop), std::system_error);
    EXPECT_FALSE(stop.load());
    const PoWOrV::GPUResult result = PoWOrV::mineCPUPrepared(crew, win.start, win.count, win.threads, stop);
    ASSERT_TRUE(result.found);
    EXPECT_EQ(result.nonce, win.nonce);
}

// A stop set from outside while the workers search a range too large to
// finish (2^32 nonces, no winner possible) must end the search.
TEST_F(CpuSearch, AStopSetDuringTheSearchEndsIt) {
    PoWOrV::setDifficulty(0x03000001);  // a target of 1: no hash meets it
    std::atomic<bool> searching{true};
    std::thread stopper([this, &searching] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
        // A guard against a hang, not a speed check: a search that ignores
        // its stop flag would otherwise run for hours.
        for (int waited = 0; searching && waited < 600; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (searching) {
            std::fputs("the CPU search ignored its stop flag\n", stderr);
            std::_Exit(1);
        }
    });
    PoWOrV::WorkerCrew crew;
    const PoWOrV::GPUResult result = PoWOrV::mineCPUPrepared(crew, 0, UINT32_MAX, 2, stop);
    searching = false;
    stopper.join();
    EXPECT_FALSE(result.found);

    // The crew's workers came back from the stopped search and serve the next one.
    const FrozenWin& win = kFrozenWins[5];
    PoWOrV::setDifficulty(win.bits);
    stop = false;
    EXPECT_EQ(PoWOrV::mineCPUPrepared(crew, win.start, win.count, win.threads, stop).nonce, win.nonce);
}

}  // namespace
