// For tests only: compiles one of the embedded kernels on the first OpenCL
// device of any type (on machines without a GPU that is PoCL's CPU device,
// which the engine itself never uses) and runs it over small ranges, so that
// the kernel sources can be compared with the CPU rules. Owns its OpenCL
// objects; one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pow/sha3_digest.h"

namespace PoWOrV::testing {

class KernelHarness {
public:
    enum class Source { Ramgen, Full };

    // The compiled kernel, or null with the reason in `error` (no device, build log, ...).
    [[nodiscard]] static std::unique_ptr<KernelHarness> open(Source source, std::string& error);
    ~KernelHarness();

    // W(0) .. W(count - 1) as the dataset kernel computes them for the seed; nothing on an OpenCL error.
    [[nodiscard]] std::optional<std::vector<uint64_t>> generateWords(const std::vector<uint8_t>& seed,
                                                                     uint64_t count);

    struct FullRun {
        bool found;
        uint64_t nonce;
        Hash32 hash;
    };
    // One launch of the mining kernel over nonceStart .. nonceStart + count - 1; nothing on an OpenCL error.
    [[nodiscard]] std::optional<FullRun> runFull(const std::vector<uint8_t>& header,
                                                 const std::vector<uint64_t>& words, uint32_t steps,
                                                 const Hash32& target, uint64_t nonceStart, uint32_t count);

private:
    struct Objects;
    explicit KernelHarness(std::unique_ptr<Objects> objects);
    std::unique_ptr<Objects> objects_;
};

}  // namespace PoWOrV::testing
