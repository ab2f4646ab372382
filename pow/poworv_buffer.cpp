// The process-wide dataset: parameter checks, the cache rule, the CPU
// generation and the release.
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "crypto/endian.h"
#include "crypto/hex.h"
#include "crypto/keccak_parallel.h"
#include "crypto/sha3.h"
#include "pow/poworv_buffer_internal.h"
#include "pow/poworv_dataset_lanes.h"
#include "pow/poworv_engine.h"
#include "pow/poworv_profile.h"
#include "pow/poworv_walk.h"

namespace PoWOrV {

std::vector<uint64_t> ramBuffer;
std::vector<uint8_t> lastSeed;
uint64_t lastSizeMB = 0;
// Goes up after each generation and each release, but not on a cache hit, so a holder of a copy
// can tell that the dataset behind it has changed.
std::atomic<uint64_t> ramBufferGeneration{0};
// Taken after g_contextMutex by the three functions below that change the dataset; a path that
// took the two in the opposite order could deadlock with them.
std::mutex g_ramMutex;

namespace detail {

uint64_t datasetWordOfSeed(const std::vector<uint8_t>& seed, uint64_t index) noexcept {
    // A 32-byte seed takes the lane form of the hash. Any other length goes through the streaming
    // SHA3-256, which absorbs the seed and then the index as 8 little-endian bytes; the first 8
    // digest bytes become the word.
    if (seed.size() == 32) {
        Hash32 fixed;
        std::memcpy(fixed.data(), seed.data(), fixed.size());
        return datasetWord(seedLanes(fixed), index);
    }
    uint8_t indexBytes[8];
    orvane::endian::storeLE64(indexBytes, index);
    Sha3Context context;
    sha3_Init256(&context);
    sha3_Update(&context, seed.data(), seed.size());
    sha3_Update(&context, indexBytes, sizeof(indexBytes));
    return orvane::endian::loadLE64(sha3_Finalize(&context));
}

}  // namespace detail

namespace {

constexpr uint32_t kMaxProfileValue = 14746;

using Clock = std::chrono::steady_clock;

[[nodiscard]] double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[nodiscard]] std::string hexPrefix(const std::vector<uint8_t>& bytes) {
    return orvane::hex::encodeLower(std::span<const uint8_t>(bytes).first(std::min<size_t>(bytes.size(), 16)));
}

void reportCache(const std::vector<uint8_t>& seed, uint64_t sizeMB, uint64_t words) {
    const bool seedMatch = !lastSeed.empty() && lastSeed == seed;
    std::cerr << "[RAM BUFFER CACHE CHECK] Current buffer size: " << ramBuffer.size() << ", needed: " << words << '\n'
              << "[RAM BUFFER CACHE CHECK] Size MB match: " << (sizeMB == lastSizeMB ? "YES" : "NO")
              << " (last: " << lastSizeMB << ", current: " << sizeMB << ")\n"
              << "[RAM BUFFER CACHE CHECK] Seed match: " << (seedMatch ? "YES" : "NO") << '\n';
    if (!lastSeed.empty() && !seedMatch) {
        std::cerr << "[RAM BUFFER CACHE CHECK] Seed mismatch details:\n"
                  << "  Last seed (first 16 bytes): " << hexPrefix(lastSeed)
                  << "\n  Current seed (first 16 bytes): " << hexPrefix(seed) << '\n';
    }
}

[[nodiscard]] bool cacheHolds(const std::vector<uint8_t>& seed, uint64_t sizeMB) noexcept {
    return !lastSeed.empty() && lastSeed == seed && ramBuffer.size() == sizeMB * kWordsPerMiB &&
           lastSizeMB == sizeMB;
}

// Releases the old dataset before the new one exists, then sizes the new one
// to zero words. Large pages are asked for before the pages are touched: the
// walk's random reads over gigabytes are bound by address translation.
void replaceWithZeroWords(uint64_t words) {
    // The record is cleared first: should the allocation below throw, no later call can take the
    // missing dataset for a cached one.
    lastSeed.clear();
    lastSizeMB = 0;
    // Swapping with an empty vector frees the memory, whereas clear() would keep the capacity and
    // so hold the old and the new dataset at once.
    std::vector<uint64_t>().swap(ramBuffer);
    std::vector<uint64_t> fresh;
    // reserve allocates without writing the words, so the advice below is given before resize
    // touches them. resize then stays within the reserved capacity and does not move the block.
    fresh.reserve(words);
    constexpr uintptr_t kLargePage = uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<uintptr_t>(fresh.data());
    // Rounds up to the next 2 MiB boundary: 0x201000 becomes 0x400000, and an aligned address
    // stays as it is. The test below skips a block too small to reach past that boundary.
    const uintptr_t alignedBegin = (begin + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = begin + words * sizeof(uint64_t);
    if (alignedBegin < end) {
        (void)madvise(reinterpret_cast<void*>(alignedBegin), end - alignedBegin, MADV_HUGEPAGE);  // advisory only
    }
    fresh.resize(words);
    ramBuffer.swap(fresh);
}

// Words [begin, end) of the dataset: several words a permutation for the
// dataset seed, one SHA3-256 each for any other seed length.
void fillWords(const std::vector<uint8_t>& seed, uint64_t begin, uint64_t end) {
    if (seed.size() != 32) {
        for (uint64_t i = begin; i < end; ++i) ramBuffer[i] = detail::datasetWordOfSeed(seed, i);
        return;
    }
    Hash32 fixed;
    std::memcpy(fixed.data(), seed.data(), fixed.size());
    detail::fillDatasetWords(orvane::bestKeccakParallel(), detail::seedLanes(fixed), begin,
                             std::span<uint64_t>(ramBuffer).subspan(begin, end - begin));
}

// Progress is reported after each word whose index is a positive multiple of
// the interval, so the words are filled in runs that end on those indices.
void generateOnCpu(const std::vector<uint8_t>& seed, uint64_t sizeMB, Clock::time_point start) {
    std::cerr << "[RAM BUFFER CPU] Using CPU fallback...\n";
    const uint64_t words = ramBuffer.size();
    // One 160th of the byte count is one 20th of the count of 8-byte words, so a report comes
    // about every 5%. For 1 MiB the interval is 6553: the first run covers words 0 to 6553, the
    // second 6554 to 13106. The floor of 1 keeps the divisions below from dividing by zero.
    const uint64_t interval = std::max<uint64_t>(1, (sizeMB << 20) / 160);
    for (uint64_t begin = 0; begin < words;) {
        const uint64_t last = std::min(words - 1, (begin / interval + 1) * interval);  // the next multiple, or the end
        fillWords(seed, begin, last + 1);
        if (last >= 1 && last % interval == 0) {
            std::cerr << "\r[RAM BUFFER CPU] Progress: " << (100 * last / words) << "% (" << last << "/" << words
                      << ")" << std::flush;
        }
        begin = last + 1;
    }
    std::cerr << "\r[RAM BUFFER CPU] Progress: 100% - Generated in " << secondsSince(start) << " seconds!\n";
}

}  // namespace

// The caller must hold g_contextMutex and g_ramMutex, as both callers below do; nothing is locked
// here.
void generateRamBufferInternal(const std::vector<uint8_t>& seed, uint64_t sizeMB) {
    const uint64_t words = sizeMB * kWordsPerMiB;
    reportCache(seed, sizeMB, words);
    if (cacheHolds(seed, sizeMB)) {
        std::cerr << "[RAM BUFFER] [OK] CACHE HIT! Buffer already exists (" << sizeMB << " MB, same seed), reusing...\n";
        return;
    }
    std::cerr << "[RAM BUFFER] Generating NEW buffer (" << sizeMB << " MB) on GPU device " << g_deviceIndex << "...\n";
    replaceWithZeroWords(words);
    const auto start = Clock::now();

    // When this returns false, the CPU path writes every word from index 0, so it does not matter
    // what the attempt left in the buffer.
    if (detail::generateDatasetOnGpu(seed, sizeMB, g_deviceIndex, ramBuffer)) {
        std::cerr << "[RAM BUFFER GPU] Generated in " << secondsSince(start) << " seconds!\n";
    } else {
        generateOnCpu(seed, sizeMB, start);
    }
    // Recorded only once all words are in place, so an exception during the filling leaves the
    // cache marked empty.
    lastSeed = seed;
    lastSizeMB = sizeMB;
    ++ramBufferGeneration;
}

void generateRamBuffer(uint64_t sizeMB, uint32_t vramMB, uint32_t ramWalkSteps) {
    // vramMB must equal sizeMB because the seed is built from the one and the buffer is sized by
    // the other.
    if (sizeMB == 0 || sizeMB > kMaxProfileValue || vramMB != sizeMB || ramWalkSteps == 0 ||
        ramWalkSteps > kMaxProfileValue) {
        throw std::invalid_argument("PoWOrV RAM parameters are outside the supported consensus profile");
    }
    std::lock_guard context(g_contextMutex);
    std::lock_guard dataset(g_ramMutex);
    std::cerr << "[RAM BUFFER SEED] generateRamBuffer called with:\n"
              << "[RAM BUFFER SEED]   sizeMB = " << sizeMB << '\n'
              << "[RAM BUFFER SEED]   vramMB = " << vramMB << '\n'
              << "[RAM BUFFER SEED]   ramWalkSteps = " << ramWalkSteps << '\n';
    generateRamBufferInternal(makeDatasetSeed(vramMB, ramWalkSteps), sizeMB);
}

void ensureRamBufferReady(uint32_t bits) {
    std::lock_guard context(g_contextMutex);
    std::lock_guard dataset(g_ramMutex);
    const MemoryProfile profile = profileForBits(bits);
    const auto seed = makeDatasetSeed(profile.mebibytes, profile.steps);
    // Checked here first so that a dataset already in place returns without the log lines that
    // generateRamBufferInternal writes.
    if (cacheHolds(seed, profile.mebibytes)) return;
    std::cerr << "[PoWOrV] RAM dataset missing or stale; regenerating for bits 0x" << std::hex << bits << std::dec
              << '\n';
    generateRamBufferInternal(seed, profile.mebibytes);
}

void freeRamBuffer() {
    std::lock_guard context(g_contextMutex);
    std::lock_guard dataset(g_ramMutex);
    std::vector<uint64_t>().swap(ramBuffer);
    lastSeed.clear();
    lastSizeMB = 0;
    ++ramBufferGeneration;
    std::cerr << "[RAM BUFFER] Memory freed and cache cleared\n";
}

// Takes no lock. The reference itself stays valid, but a later generation or release replaces the
// storage, so pointers and iterators into it dangle from then on.
const std::vector<uint64_t>& getRamBufferRef() noexcept { return ramBuffer; }

uint64_t getRamBufferGeneration() noexcept { return ramBufferGeneration.load(); }

}  // namespace PoWOrV
