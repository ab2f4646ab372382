// The two switches through which the test library (pow/testing/) reaches into
// the engine's OpenCL paths: the device type the engine mines on, and a hook
// that may change what a device hands back. Production code only reads them;
// nothing outside pow/testing/ writes them, so a node always mines on GPUs and
// takes a device's bytes as they came. Both are atomics, safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>

#include "pow/opencl_support.h"

namespace PoWOrV::opencl::hooks {

// What a device handed back, as the readback hook sees it.
enum class Readback {
    DatasetWords,  // the dataset the generation kernel wrote, before its self-test
    MinedHash,     // the 32-byte hash the mining kernel reported for its claim
};
using ReadbackHook = void (*)(Readback what, void* bytes, size_t length);

inline std::atomic<cl_device_type> miningDeviceType{CL_DEVICE_TYPE_GPU};
inline std::atomic<ReadbackHook> readbackHook{nullptr};

// Passes freshly read device bytes through the hook, when one is installed.
inline void afterReadback(Readback what, void* bytes, size_t length) noexcept {
    if (const ReadbackHook hook = readbackHook.load(std::memory_order_acquire)) hook(what, bytes, length);
}

}  // namespace PoWOrV::opencl::hooks
