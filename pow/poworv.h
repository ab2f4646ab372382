// The PoWOrV proof-of-work engine: the hash of a header and nonce, its
// low-memory verifier (the only part the running daemon uses; pure, no lock),
// and the mining side (dataset, engine context, CPU, GPU and hybrid miners),
// whose process-wide state is guarded by the recursive context mutex.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pow/poworv_buffer.h"
#include "pow/poworv_gpu.h"
#include "pow/poworv_result.h"
#include "pow/sha3_digest.h"

namespace PoWOrV {


// ---- The hash and its low-memory verifier (pure, reentrant) ----

// The PoWOrV hash of header and nonce under the profile of the bits, every
// dataset word recomputed; throws std::invalid_argument for an empty header.
// The definition sits alone in poworv_verify.cpp so that a test program can
// link a stand-in in its place.
[[nodiscard]] Hash32 verifyHashLowMemory(const std::vector<uint8_t>& header, uint32_t bits, uint64_t nonce);

namespace detail {
// The verifier's own computation, which verifyHashLowMemory forwards to; a
// stand-in verifier calls it for the headers it keeps real.
[[nodiscard]] Hash32 lowMemoryHash(const std::vector<uint8_t>& header, uint32_t bits, uint64_t nonce);
}  // namespace detail

// The hash from H1 on, recomputing each dataset word; bits only choose the profile.
[[nodiscard]] Hash32 finalizeCPULowMemory(uint64_t nonce, const Hash32& h1, uint32_t bits) noexcept;

// H1 = SHA3-256(header || LE64(nonce)).
[[nodiscard]] Hash32 calculateH1ForHeader(const std::vector<uint8_t>& header, uint64_t nonce) noexcept;

// The 32-byte dataset seed of a profile, MiB first.
[[nodiscard]] std::vector<uint8_t> makeDatasetSeed(uint32_t mebibytes, uint32_t steps);

// The walk's keyed index function: SipHash-2-4 of one 64-bit word.
[[nodiscard]] uint64_t siphash24_u64(uint64_t k0, uint64_t k1, uint64_t m) noexcept;

// BLAKE3-256 of exactly 48 bytes at `input`.
[[nodiscard]] Hash32 blake3_256(const uint8_t* input) noexcept;

// Hex of BLAKE3-256("POWORV_PROOF_V1" || a || b || LE32(x) || LE32(y)).
[[nodiscard]] std::string poworvProofHex(const Hash32& a, const Hash32& b, uint32_t x, uint32_t y);

// ---- Engine context and CPU miner (mining only) ----

// The recursive mutex over header, bits, target, device index, the dataset's
// writers and the GPU context; the mining loop holds it over each batch.
[[nodiscard]] std::recursive_mutex& getContextMutex() noexcept;

// Sets the header being mined.
void init(const std::vector<uint8_t>& header);

// Sets the bits being mined and the target they expand to.
void setDifficulty(uint32_t bits);

// Chooses the GPU (an index over the GPUs of all OpenCL platforms).
void setGPUDevice(int index);

// A copy of the current 32-byte big-endian target.
[[nodiscard]] Hash32 getCurrentTarget();

// True when the hash is at most the current target.
[[nodiscard]] bool isValidHash(const Hash32& hash);

// The PoWOrV hash over the dataset in memory with the walk length of the
// current bits; throws std::logic_error when no dataset is held.
[[nodiscard]] Hash32 finalizeCPU(uint64_t nonce, const Hash32& h1);

// The hash of the current header and the nonce over a dataset made ready for the current bits.
[[nodiscard]] Hash32 verifyHash(uint64_t nonce);

// Searches the nonces start .. start + count - 1 on `threads` workers (0: the
// machine's threads less one) against the current target.
[[nodiscard]] GPUResult mineCPU(uint64_t start, uint32_t count, uint32_t threads);
// The same search on the threads of the caller's crew, which outlive the call
// (a mining run keeps one crew for all its batches). Throws std::system_error
// when a worker thread cannot be started.
[[nodiscard]] GPUResult mineCPU(WorkerCrew& crew, uint64_t start, uint32_t count, uint32_t threads);

}  // namespace PoWOrV
