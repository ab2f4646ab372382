// The two OpenCL kernel sources the engine hands to the driver at run time:
// RAMGEN_KERNEL (the dataset generator) and FULL_KERNEL (the mining kernel).
// Constants of internal linkage in every unit that includes this header,
// assembled at compile time; nothing to construct at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "pow/kernels/full_cl.h"
#include "pow/kernels/ramgen_cl.h"
#include "pow/kernels/sha3_cl.h"

namespace PoWOrV::EmbeddedKernels {

// The largest header (or seed) the kernels' private 256-byte buffer takes
// together with the 8 nonce (or index) bytes.
constexpr unsigned MAX_KERNEL_HEADER_BYTES = 248;

namespace detail {

template <size_t A, size_t B>
constexpr std::array<char, A + B - 1> joined(const char (&first)[A], const char (&second)[B]) {
    std::array<char, A + B - 1> text{};
    for (size_t i = 0; i + 1 < A; ++i) text[i] = first[i];
    for (size_t i = 0; i < B; ++i) text[A - 1 + i] = second[i];
    return text;
}

constexpr auto kRamgenText = joined(kSha3Source, kRamgenSource);
constexpr auto kFullText = joined(kSha3Source, kFullSource);

}  // namespace detail

constexpr std::string_view RAMGEN_KERNEL{detail::kRamgenText.data(), detail::kRamgenText.size() - 1};
constexpr std::string_view FULL_KERNEL{detail::kFullText.data(), detail::kFullText.size() - 1};

}  // namespace PoWOrV::EmbeddedKernels
