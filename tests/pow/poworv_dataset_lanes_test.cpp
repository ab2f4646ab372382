#include "pow/poworv_dataset_lanes.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/keccak_parallel.h"
#include "pow/poworv_walk.h"

namespace {

using PoWOrV::detail::SeedLanes;

constexpr uint64_t k2048MiBWords = uint64_t{2048} * 131072;
constexpr uint64_t k14746MiBWords = uint64_t{14746} * 131072;  // the largest profile
constexpr uint64_t kSentinel = 0x5e5e5e5e5e5e5e5eULL;

struct WordRun {
    uint64_t first;
    size_t count;
};

// Fills the run through `form` into a buffer with guard words on both sides
// and checks every word against the scalar routine and the guards untouched.
void expectScalarWords(const orvane::KeccakParallelForm& form, const SeedLanes& seed, const WordRun& run) {
    std::vector<uint64_t> buffer(run.count + 2 * form.width, kSentinel);
    PoWOrV::detail::fillDatasetWords(form, seed, run.first, std::span<uint64_t>(buffer).subspan(form.width, run.count));
    for (size_t k = 0; k < run.count; ++k) {
        ASSERT_EQ(buffer[form.width + k], PoWOrV::detail::datasetWord(seed, run.first + k))
            << form.name << ": word " << run.first + k << " (" << k << " of a run of " << run.count << ")";
    }
    for (size_t k = 0; k < form.width; ++k) {
        ASSERT_EQ(buffer[k], kSentinel) << form.name << ": written before a run of " << run.count;
        ASSERT_EQ(buffer[form.width + run.count + k], kSentinel) << form.name << ": written past a run of " << run.count;
    }
}

// Runs of every length around one and two groups (so every short last group
// of every width), from aligned and unaligned starts, at both ends of the
// base dataset and of the largest one, and from random places below 2^28.
std::vector<WordRun> sampledRuns() {
    std::vector<WordRun> runs;
    for (size_t count = 0; count <= 2 * orvane::kMaxKeccakWidth + 1; ++count) {
        runs.push_back({0, count});
        runs.push_back({3, count});
        runs.push_back({k2048MiBWords - count, count});
    }
    runs.push_back({0, 4096});
    runs.push_back({k14746MiBWords - 21, 21});
    std::mt19937_64 random(36);
    for (int k = 0; k < 64; ++k) {
        const size_t count = 1 + random() % (3 * orvane::kMaxKeccakWidth);
        runs.push_back({random() % (k2048MiBWords - count + 1), count});
    }
    return runs;
}

TEST(DatasetLanes, EveryFormGivesTheScalarWords) {
    const SeedLanes seeds[] = {
        PoWOrV::detail::seedLanes(PoWOrV::detail::datasetSeed(2048, 1024)),
        PoWOrV::detail::seedLanes(PoWOrV::detail::datasetSeed(3466, 2556)),
    };
    const auto runs = sampledRuns();
    for (const orvane::KeccakParallelForm* form : orvane::availableKeccakParallel()) {
        for (const SeedLanes& seed : seeds) {
            for (const WordRun& run : runs) expectScalarWords(*form, seed, run);
        }
    }
}

}  // namespace
