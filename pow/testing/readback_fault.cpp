/*
 * Keeps the kind, the offset and the count in file-wide atomics, which the hook reads on whatever
 * thread performs a readback. The constructor fills them and then installs the hook; the
 * destructor takes it out again.
 */
#include "pow/testing/readback_fault.h"

#include <atomic>
#include <cstdint>

namespace PoWOrV::testing {
namespace {

std::atomic<opencl::hooks::Readback> g_kind{opencl::hooks::Readback::MinedHash};
std::atomic<size_t> g_offset{0};
std::atomic<size_t> g_injected{0};

void flipOneByte(opencl::hooks::Readback what, void* bytes, size_t length) {
    const size_t offset = g_offset.load();
    if (what != g_kind.load() || offset >= length) return;
    static_cast<uint8_t*>(bytes)[offset] ^= 0x01;
    ++g_injected;
}

}  // namespace

ScopedReadbackFault::ScopedReadbackFault(opencl::hooks::Readback what, size_t offset) noexcept {
    // The settings come before the hook's release store, so a thread that acquires the hook also
    // sees them.
    g_kind.store(what);
    g_offset.store(offset);
    g_injected.store(0);
    opencl::hooks::readbackHook.store(&flipOneByte, std::memory_order_release);
}

ScopedReadbackFault::~ScopedReadbackFault() { opencl::hooks::readbackHook.store(nullptr, std::memory_order_release); }

size_t ScopedReadbackFault::faultsInjected() const noexcept { return g_injected.load(); }

}  // namespace PoWOrV::testing
