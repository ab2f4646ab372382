// A global operator new that counts the bytes held by the threads that ask
// to be counted, for the programs that measure what the node keeps on the
// heap for its peers. Include it in exactly one file of such a program: it
// replaces that program's operator new and delete. A block counts from its
// allocation on a counted thread until its release on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace orvane::test::heap {

// Put before every block: its size, and whether it was counted. Sixteen
// bytes keep the alignment operator new promises.
struct CountedBlock {
    size_t size;
    size_t counted;
};
static_assert(sizeof(CountedBlock) == 16);

inline std::atomic<int64_t> countedBytes{0};
inline std::atomic<int64_t> countedPeak{0};
inline thread_local bool countThisThread = false;

inline void notePeak(int64_t now) {
    int64_t seen = countedPeak.load();
    while (now > seen && !countedPeak.compare_exchange_weak(seen, now)) {
    }
}

// The most heap this thread held at once during `work`, above what it held before.
template <typename Work>
int64_t peakHeapOf(Work&& work) {
    const int64_t before = countedBytes.load();
    countedPeak.store(before);
    countThisThread = true;
    work();
    countThisThread = false;
    return countedPeak.load() - before;
}

}  // namespace orvane::test::heap

// The compiler takes what these return for the bare blocks of the standard
// forms and warns about the header in front of them; they are a matched pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Warray-bounds"

[[gnu::noinline]] void* operator new(std::size_t size) {
    using namespace orvane::test::heap;
    auto* block = static_cast<CountedBlock*>(std::malloc(size + sizeof(CountedBlock)));
    if (block == nullptr) throw std::bad_alloc();
    block->size = size;
    block->counted = countThisThread ? 1 : 0;
    if (countThisThread) notePeak(countedBytes += static_cast<int64_t>(size));
    return block + 1;
}

[[gnu::noinline]] void operator delete(void* pointer) noexcept {
    using namespace orvane::test::heap;
    if (pointer == nullptr) return;
    CountedBlock* block = static_cast<CountedBlock*>(pointer) - 1;
    if (block->counted != 0) countedBytes -= static_cast<int64_t>(block->size);
    std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

#pragma GCC diagnostic pop
