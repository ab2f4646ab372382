// Dataset generation pieces shared by the dataset unit and its GPU path.
// Engine-internal; the caller holds g_contextMutex and g_ramMutex.
#pragma once

#include <cstdint>
#include <vector>

namespace PoWOrV::detail {

// Fills `words` (already sized to sizeMB MiB) on the GPU chosen by
// deviceIndex and checks 64 spread words against the CPU rule; false, with
// its message written, whenever the GPU cannot be used and the CPU must fall back.
[[nodiscard]] bool generateDatasetOnGpu(const std::vector<uint8_t>& seed, uint64_t sizeMB, int deviceIndex,
                                        std::vector<uint64_t>& words);

// W(index) for an arbitrary seed (the dataset seed is 32 bytes; the rule is the same for any length).
[[nodiscard]] uint64_t datasetWordOfSeed(const std::vector<uint8_t>& seed, uint64_t index) noexcept;

}  // namespace PoWOrV::detail
