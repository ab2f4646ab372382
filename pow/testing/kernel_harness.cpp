// The test-only kernel harness (see kernel_harness.h).
#include "pow/embedded_kernels.h"
#include "pow/opencl_support.h"
#include "pow/testing/kernel_harness.h"

namespace PoWOrV::testing {

// Members are destroyed in reverse order, so the kernel goes before its program and the program
// before the session that holds the context and queue. The device is a plain handle.
struct KernelHarness::Objects {
    cl_device_id device = nullptr;
    opencl::DeviceSession session;
    opencl::Program program;
    opencl::Kernel kernel;
};

KernelHarness::KernelHarness(std::unique_ptr<Objects> objects) : objects_(std::move(objects)) {}
// Defined after Objects is complete, because deleting through the unique_ptr needs the full type.
KernelHarness::~KernelHarness() = default;

// Sets up device, session, program and kernel in that order; a failure at any stage returns null
// with a reason in error, and the unique_ptr releases what was already built. The source chosen
// here also decides which method may follow: generateWords sets the arguments of generateRamBuffer
// and runFull those of poworv_full_kernel, and neither checks which kernel is loaded.
std::unique_ptr<KernelHarness> KernelHarness::open(Source source, std::string& error) {
    const opencl::Discovery discovery = opencl::discoverDevices(CL_DEVICE_TYPE_ALL);
    if (discovery.devices.empty()) {
        error = "no OpenCL device";
        return nullptr;
    }
    auto objects = std::make_unique<Objects>();
    // The first device of any type is taken, which may be a CPU, so the device used depends on the
    // order discovery returns.
    objects->device = discovery.devices.front();
    objects->session = opencl::openSession(objects->device);
    if (!objects->session.context || !objects->session.queue) {
        error = "no OpenCL context or queue";
        return nullptr;
    }
    const bool ramgen = source == Source::Ramgen;
    bool created = false;
    objects->program = opencl::buildProgram(objects->session.context.get(), objects->device,
                                            ramgen ? EmbeddedKernels::RAMGEN_KERNEL : EmbeddedKernels::FULL_KERNEL,
                                            created, error);
    if (!objects->program) {
        // created tells the two failures apart: when the program object existed, the text
        // buildProgram left in error is kept.
        if (!created) error = "program creation failed";
        return nullptr;
    }
    cl_int status = CL_SUCCESS;
    objects->kernel.reset(
        clCreateKernel(objects->program.get(), ramgen ? "generateRamBuffer" : "poworv_full_kernel", &status));
    if (status != CL_SUCCESS) {
        error = "kernel creation failed";
        return nullptr;
    }
    return std::unique_ptr<KernelHarness>(new KernelHarness(std::move(objects)));
}

// Runs one work-item per requested word and copies the results back, so 1024 words need an
// 8192-byte buffer. A count of zero yields nullopt, because OpenCL refuses to create an empty
// buffer.
std::optional<std::vector<uint64_t>> KernelHarness::generateWords(const std::vector<uint8_t>& seed, uint64_t count) {
    const cl_context context = objects_->session.context.get();
    const cl_command_queue queue = objects_->session.queue.get();
    const cl_kernel kernel = objects_->kernel.get();
    cl_int status = CL_SUCCESS;
    const opencl::Buffer seedBuffer = opencl::readOnlyCopy(context, seed.data(), seed.size());
    const opencl::Buffer output(clCreateBuffer(context, CL_MEM_WRITE_ONLY, count * 8, nullptr, &status));
    if (!seedBuffer || status != CL_SUCCESS) return std::nullopt;
    const cl_mem seedHandle = seedBuffer.get();
    const cl_mem outputHandle = output.get();
    const cl_uint seedLength = static_cast<cl_uint>(seed.size());
    const cl_ulong entries = count;
    std::vector<uint64_t> words(count, 0);
    const size_t globalSize = count;
    // The chain stops at the first failure, so nothing is enqueued with an incomplete argument
    // list. Each size must match the kernel's parameter type: the seed length is 32-bit, the entry
    // count 64-bit.
    if (clSetKernelArg(kernel, 0, sizeof(cl_mem), &seedHandle) != CL_SUCCESS ||
        clSetKernelArg(kernel, 1, sizeof(cl_uint), &seedLength) != CL_SUCCESS ||
        clSetKernelArg(kernel, 2, sizeof(cl_mem), &outputHandle) != CL_SUCCESS ||
        clSetKernelArg(kernel, 3, sizeof(cl_ulong), &entries) != CL_SUCCESS ||
        clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &globalSize, nullptr, 0, nullptr, nullptr) != CL_SUCCESS ||
        clFinish(queue) != CL_SUCCESS ||
        clEnqueueReadBuffer(queue, outputHandle, CL_TRUE, 0, count * 8, words.data(), 0, nullptr, nullptr) !=
            CL_SUCCESS) {
        return std::nullopt;
    }
    return words;
}

// Creates every buffer anew, so no claim, header or dataset carries over from an earlier run. The
// device's answer is returned without the CPU comparison that mineGPUFullPersistent makes, so a
// wrong hash reaches the caller unchanged.
std::optional<KernelHarness::FullRun> KernelHarness::runFull(const std::vector<uint8_t>& header,
                                                             const std::vector<uint64_t>& words, uint32_t steps,
                                                             const Hash32& target, uint64_t nonceStart,
                                                             uint32_t count) {
    const cl_context context = objects_->session.context.get();
    const cl_command_queue queue = objects_->session.queue.get();
    const cl_kernel kernel = objects_->kernel.get();
    const cl_uint zero = 0;
    cl_int status = CL_SUCCESS;
    const opencl::Buffer headerBuffer = opencl::readOnlyCopy(context, header.data(), header.size());
    const opencl::Buffer dataset = opencl::readOnlyCopy(context, words.data(), words.size() * 8);
    const opencl::Buffer targetBuffer = opencl::readOnlyCopy(context, target.data(), target.size());
    // The flag must start at zero for a claim to be recognisable. The const_cast only satisfies
    // the API's void pointer; CL_MEM_COPY_HOST_PTR reads the host value and does not write it.
    const opencl::Buffer flag(
        clCreateBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, sizeof(zero), const_cast<cl_uint*>(&zero),
                       &status));
    if (!headerBuffer || !dataset || !targetBuffer || status != CL_SUCCESS) return std::nullopt;
    // Each creation overwrites status, so it is tested before the next call can hide a failure.
    const opencl::Buffer nonceOut(clCreateBuffer(context, CL_MEM_WRITE_ONLY, 8, nullptr, &status));
    if (status != CL_SUCCESS) return std::nullopt;
    const opencl::Buffer hashOut(clCreateBuffer(context, CL_MEM_WRITE_ONLY, 32, nullptr, &status));
    if (status != CL_SUCCESS) return std::nullopt;

    const cl_mem handles[] = {headerBuffer.get(), dataset.get(), targetBuffer.get(), flag.get(), nonceOut.get(),
                              hashOut.get()};
    const cl_uint headerLength = static_cast<cl_uint>(header.size());
    const cl_ulong start = nonceStart;
    // The kernel takes a 32-bit word count. Even the capped profile fits: 14746 MiB is
    // 1,932,787,712 words, below 2^32.
    const cl_uint wordCount = static_cast<cl_uint>(words.size());
    const cl_uint walkSteps = steps;
    bool argumentsSet = clSetKernelArg(kernel, 0, sizeof(cl_mem), &handles[0]) == CL_SUCCESS &&
                        clSetKernelArg(kernel, 1, sizeof(cl_uint), &headerLength) == CL_SUCCESS &&
                        clSetKernelArg(kernel, 2, sizeof(cl_ulong), &start) == CL_SUCCESS &&
                        clSetKernelArg(kernel, 3, sizeof(cl_mem), &handles[1]) == CL_SUCCESS &&
                        clSetKernelArg(kernel, 4, sizeof(cl_uint), &wordCount) == CL_SUCCESS &&
                        clSetKernelArg(kernel, 5, sizeof(cl_uint), &walkSteps) == CL_SUCCESS;
    // Arguments 6 to 9 take handles 2 to 5, in the order target, flag, nonce, hash; i = 1 binds
    // the flag to argument 7. The order of the handles array is therefore tied to the kernel's
    // signature.
    for (cl_uint i = 0; i < 4 && argumentsSet; ++i) {
        argumentsSet = clSetKernelArg(kernel, 6 + i, sizeof(cl_mem), &handles[2 + i]) == CL_SUCCESS;
    }
    const size_t globalSize = count;
    if (!argumentsSet ||
        clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &globalSize, nullptr, 0, nullptr, nullptr) != CL_SUCCESS ||
        clFinish(queue) != CL_SUCCESS) {
        return std::nullopt;
    }
    FullRun run{};
    cl_uint found = 0;
    // All three buffers are read before the flag is examined. The nonce and hash buffers were
    // created without initial data, so their bytes mean nothing until a work-item has claimed a
    // nonce.
    if (clEnqueueReadBuffer(queue, flag.get(), CL_TRUE, 0, sizeof(found), &found, 0, nullptr, nullptr) != CL_SUCCESS ||
        clEnqueueReadBuffer(queue, nonceOut.get(), CL_TRUE, 0, 8, &run.nonce, 0, nullptr, nullptr) != CL_SUCCESS ||
        clEnqueueReadBuffer(queue, hashOut.get(), CL_TRUE, 0, 32, run.hash.data(), 0, nullptr, nullptr) !=
            CL_SUCCESS) {
        return std::nullopt;
    }
    run.found = found != 0;
    if (!run.found) run = FullRun{};  // the outputs are only written by a claim
    return run;
}

}  // namespace PoWOrV::testing
