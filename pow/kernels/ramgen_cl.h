// OpenCL C source of the dataset kernel generateRamBuffer: work-item gid
// writes W(gid) = first 8 bytes of SHA3-256(seed || LE64(gid)), little-endian.
// A seed longer than 248 bytes does not fit the private buffer and leaves
// the output untouched (the host's self-test then falls back to the CPU).
#pragma once

namespace PoWOrV::EmbeddedKernels::detail {

constexpr char kRamgenSource[] = R"CLC(
__kernel void generateRamBuffer(__global const uchar* seed, uint seedLen, __global ulong* out, ulong entries) {
    const ulong gid = get_global_id(0);
    if (gid >= entries || seedLen > 248) return;
    uchar message[256];
    for (uint i = 0; i < seedLen; ++i) message[i] = seed[i];
    storeLE64(message + seedLen, gid);
    uchar digest[32];
    sha3_256(message, seedLen + 8, digest);
    out[gid] = loadLE64(digest);
}
)CLC";

}  // namespace PoWOrV::EmbeddedKernels::detail
