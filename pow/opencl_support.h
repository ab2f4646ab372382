// OpenCL plumbing shared by the dataset generator, the GPU miner, the tuner
// and the test harness: owning handles that release themselves, and device
// discovery. Only GPU devices count for mining; CPU OpenCL devices (such as
// PoCL's) are never chosen by the engine outside tests. Callers own every
// handle; the only state is the mining device type, an atomic that only the
// test library sets (pow/opencl_test_hooks.h).
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace PoWOrV::opencl {

template <auto Release>
struct Releaser {
    template <typename Handle>
    void operator()(Handle handle) const noexcept {
        if (handle != nullptr) Release(handle);
    }
};

using Context = std::unique_ptr<std::remove_pointer_t<cl_context>, Releaser<clReleaseContext>>;
using Queue = std::unique_ptr<std::remove_pointer_t<cl_command_queue>, Releaser<clReleaseCommandQueue>>;
using Program = std::unique_ptr<std::remove_pointer_t<cl_program>, Releaser<clReleaseProgram>>;
using Kernel = std::unique_ptr<std::remove_pointer_t<cl_kernel>, Releaser<clReleaseKernel>>;
using Buffer = std::unique_ptr<std::remove_pointer_t<cl_mem>, Releaser<clReleaseMemObject>>;

struct Discovery {
    bool platformFound = false;         // at least one platform answered
    std::vector<cl_device_id> devices;  // in platform order, then device order
};

// The devices of the given type on every platform.
[[nodiscard]] Discovery discoverDevices(cl_device_type type);

// The device type the engine mines on: CL_DEVICE_TYPE_GPU, unless a test has
// widened it (pow/testing/mining_device.h).
[[nodiscard]] cl_device_type miningDeviceType() noexcept;

// A context on one device and an in-order queue without properties; both
// null when either cannot be made.
struct DeviceSession {
    Context context;
    Queue queue;
};
[[nodiscard]] DeviceSession openSession(cl_device_id device);

// Creates and builds a program from source; on a build failure the log goes
// to `buildLog` and the result is null (also null when creation fails, with
// `created` false).
[[nodiscard]] Program buildProgram(cl_context context, cl_device_id device, std::string_view source, bool& created,
                                   std::string& buildLog);

// A read-only buffer initialised from host bytes, or null.
[[nodiscard]] Buffer readOnlyCopy(cl_context context, const void* data, size_t bytes);

// The device's global memory in bytes; false when it cannot be read.
[[nodiscard]] bool globalMemoryBytes(cl_device_id device, cl_ulong& bytes) noexcept;

}  // namespace PoWOrV::opencl
