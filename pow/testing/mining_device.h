// For tests only: while an instance lives, the engine's GPU discovery (the
// dataset generator, the persistent mining context and the tuner) counts
// every OpenCL device, so that PoCL's CPU device can stand in for a GPU on
// machines that have none. Production code never widens the device type.
#pragma once

#include "pow/opencl_test_hooks.h"

namespace PoWOrV::testing {

class ScopedAnyMiningDevice {
public:
    ScopedAnyMiningDevice() noexcept { opencl::hooks::miningDeviceType.store(CL_DEVICE_TYPE_ALL); }
    ~ScopedAnyMiningDevice() { opencl::hooks::miningDeviceType.store(CL_DEVICE_TYPE_GPU); }
    ScopedAnyMiningDevice(const ScopedAnyMiningDevice&) = delete;
    ScopedAnyMiningDevice& operator=(const ScopedAnyMiningDevice&) = delete;
};

}  // namespace PoWOrV::testing
