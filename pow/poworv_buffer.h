// The process-wide RAM dataset of the miners: word i is W(i) of the current
// memory profile. Generated on a GPU when one with enough memory exists (and
// checked against the CPU rule), otherwise on the CPU; kept while the profile
// stays the same. Writers take the context mutex and then g_ramMutex;
// verification never touches it.
#pragma once

#include <cstdint>
#include <vector>

namespace PoWOrV {

// Builds (or finds in the cache) the dataset of sizeMB MiB for the profile
// (vramMB, ramWalkSteps); throws std::invalid_argument when the parameters
// leave the supported profile (0 < sizeMB <= 14746, vramMB == sizeMB,
// 0 < ramWalkSteps <= 14746), std::bad_alloc when the memory is not there.
void generateRamBuffer(uint64_t sizeMB, uint32_t vramMB, uint32_t ramWalkSteps);

// Makes sure the dataset matches the profile of the bits, regenerating it when not.
void ensureRamBufferReady(uint32_t bits);

// Releases the dataset and clears the cache.
void freeRamBuffer();

// The dataset words, without locking (read it only while the context mutex keeps writers out).
[[nodiscard]] const std::vector<uint64_t>& getRamBufferRef() noexcept;

// Rises by one at every completed generation and every release.
[[nodiscard]] uint64_t getRamBufferGeneration() noexcept;

// Generation proper, without the parameter checks of generateRamBuffer.
void generateRamBufferInternal(const std::vector<uint8_t>& seed, uint64_t sizeMB);

}  // namespace PoWOrV
