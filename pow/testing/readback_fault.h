// For tests only: while an instance lives, every readback of one kind from an
// OpenCL device (the generated dataset, a mined hash) has one byte flipped,
// so that a test can show the engine's CPU cross-checks catch a device that
// computes wrongly. One instance at a time.
#pragma once

#include <cstddef>

#include "pow/opencl_test_hooks.h"

namespace PoWOrV::testing {

class ScopedReadbackFault {
public:
    // Flips the low bit of byte `offset` of every `what` readback (nothing
    // when the readback is shorter).
    ScopedReadbackFault(opencl::hooks::Readback what, size_t offset) noexcept;
    ~ScopedReadbackFault();
    ScopedReadbackFault(const ScopedReadbackFault&) = delete;
    ScopedReadbackFault& operator=(const ScopedReadbackFault&) = delete;

    // How many readbacks were changed so far.
    [[nodiscard]] size_t faultsInjected() const noexcept;
};

}  // namespace PoWOrV::testing
