#include "common/LargeBuffer.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orvane {
namespace {

constexpr size_t kHugePageBytes = size_t{2} << 20;

// Applies to the whole pages inside [data, data + size): the buffer shares
// its first and last page with whatever the allocator put beside it.
void adviseHugePages([[maybe_unused]] char* data, [[maybe_unused]] size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kPageMask = 4095;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kPageMask) & ~kPageMask;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~kPageMask;
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint: failure is harmless
#endif
}

}  // namespace

std::string makeLargeZeroedString(size_t size) {
    std::string bytes;
    bytes.reserve(size);  // allocated, not yet touched
    if (size >= kHugePageBytes) adviseHugePages(bytes.data(), size);
    bytes.resize(size);
    return bytes;
}

}  // namespace orvane
