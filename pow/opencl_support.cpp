/*
 * Wraps the OpenCL calls that the mining side shares: finding devices, opening a session, building
 * a program, making an initialised buffer and reading a device's memory size. An OpenCL error
 * never becomes an exception here; it shows in the return value as an empty list, a null handle or
 * false. discoverDevices supplies the ids that openSession needs, and the session's context is in
 * turn what buildProgram and readOnlyCopy work in.
 */
#include "pow/opencl_support.h"

#include "pow/opencl_test_hooks.h"

namespace PoWOrV::opencl {

cl_device_type miningDeviceType() noexcept { return hooks::miningDeviceType.load(); }

Discovery discoverDevices(cl_device_type type) {
    Discovery discovery;
    cl_uint platformCount = 0;
    if (clGetPlatformIDs(0, nullptr, &platformCount) != CL_SUCCESS || platformCount == 0) return discovery;
    std::vector<cl_platform_id> platforms(platformCount);
    if (clGetPlatformIDs(platformCount, platforms.data(), nullptr) != CL_SUCCESS) return discovery;
    discovery.platformFound = true;
    for (cl_platform_id platform : platforms) {
        cl_uint deviceCount = 0;
        // A platform without a device of this type answers with an error or a count of zero, so it
        // is skipped and the search goes on with the next one.
        if (clGetDeviceIDs(platform, type, 0, nullptr, &deviceCount) != CL_SUCCESS || deviceCount == 0) continue;
        std::vector<cl_device_id> devices(deviceCount);
        if (clGetDeviceIDs(platform, type, deviceCount, devices.data(), nullptr) != CL_SUCCESS) continue;
        discovery.devices.insert(discovery.devices.end(), devices.begin(), devices.end());
    }
    return discovery;
}

DeviceSession openSession(cl_device_id device) {
    DeviceSession session;
    cl_int status = CL_SUCCESS;
    session.context.reset(clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status));
    if (status != CL_SUCCESS) {
        session.context.reset();
        return session;
    }
    session.queue.reset(clCreateCommandQueue(session.context.get(), device, 0, &status));
    if (status != CL_SUCCESS) session.queue.reset();
    return session;
}

Program buildProgram(cl_context context, cl_device_id device, std::string_view source, bool& created,
                     std::string& buildLog) {
    const char* text = source.data();
    const size_t length = source.size();
    cl_int status = CL_SUCCESS;
    Program program(clCreateProgramWithSource(context, 1, &text, &length, &status));
    created = status == CL_SUCCESS && program != nullptr;
    if (!created) return nullptr;
    if (clBuildProgram(program.get(), 1, &device, nullptr, nullptr, nullptr) == CL_SUCCESS) return program;

    // The first query gets only the length, which counts the terminating NUL; the loop below
    // strips it so that the log prints as plain text.
    size_t logLength = 0;
    clGetProgramBuildInfo(program.get(), device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logLength);
    std::string log(logLength, '\0');
    if (logLength > 0) clGetProgramBuildInfo(program.get(), device, CL_PROGRAM_BUILD_LOG, logLength, log.data(), nullptr);
    while (!log.empty() && log.back() == '\0') log.pop_back();
    buildLog = std::move(log);
    return nullptr;
}

Buffer readOnlyCopy(cl_context context, const void* data, size_t bytes) {
    cl_int status = CL_SUCCESS;
    // CL_MEM_COPY_HOST_PTR copies the bytes during this call, so the caller may free or change its
    // data afterwards. The const_cast only satisfies the C signature.
    Buffer buffer(clCreateBuffer(context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, bytes, const_cast<void*>(data),
                                 &status));
    if (status != CL_SUCCESS) return nullptr;
    return buffer;
}

bool globalMemoryBytes(cl_device_id device, cl_ulong& bytes) noexcept {
    return clGetDeviceInfo(device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof(bytes), &bytes, nullptr) == CL_SUCCESS;
}

}  // namespace PoWOrV::opencl
