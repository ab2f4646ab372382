// The fixed parameters of SPHINCS+-SHAKE-256f-simple and the sizes they imply.
// Shared by the SPHINCS+ sources only; the public sizes are in crypto/sphincs.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/sphincs.h"

namespace orvane::sphincs {

// The hash length in bytes; seeds, tree nodes and chain values all have this size.
inline constexpr size_t kN = kHashBytes;                   // 32
inline constexpr unsigned kFullHeight = 68;
inline constexpr unsigned kLayers = 17;
inline constexpr unsigned kTreeHeight = kFullHeight / kLayers;  // 4
inline constexpr unsigned kTreeLeaves = 1u << kTreeHeight;      // 16

inline constexpr unsigned kWotsW = 16;
inline constexpr unsigned kWotsLogW = 4;
inline constexpr unsigned kWotsLen1 = 8 * kN / kWotsLogW;  // 64
// The checksum is at most 64 * 15 = 960, which takes three base-16 digits: two reach only 255,
// three reach 4095.
inline constexpr unsigned kWotsLen2 = 3;                   // checksum digits
inline constexpr unsigned kWotsLen = kWotsLen1 + kWotsLen2;  // 67
inline constexpr size_t kWotsBytes = kWotsLen * kN;

inline constexpr unsigned kForsHeight = 9;
inline constexpr unsigned kForsTrees = 35;
inline constexpr unsigned kForsLeaves = 1u << kForsHeight;  // 512
// The FORS indices take 9 * 35 = 315 bits, rounded up to 40 bytes, so 5 of the 320 bits are left
// over.
inline constexpr size_t kForsMessageBytes = (kForsHeight * kForsTrees + 7) / 8;  // 40
inline constexpr size_t kForsTreeBytes = (kForsHeight + 1) * kN;                // secret + path
inline constexpr size_t kForsBytes = kForsTrees * kForsTreeBytes;

inline constexpr size_t kTreeIndexBytes = 8;  // 64 bits of hypertree address
inline constexpr size_t kLeafIndexBytes = 1;
inline constexpr size_t kDigestBytes = kForsMessageBytes + kTreeIndexBytes + kLeafIndexBytes;  // 49

inline constexpr size_t kLayerBytes = kWotsBytes + kTreeHeight * kN;
inline constexpr size_t kHypertreeBytes = kLayers * kLayerBytes;

// 32 + 35 * 320 + 17 * 2272 = 49856 bytes; a parameter changed without the public size stops the
// build.
static_assert(kN + kForsBytes + kHypertreeBytes == kSignatureBytes);
// Below the top layer's 4 bits of height, 64 bits are left to pick a bottom tree, so the tree
// index fills its 8 bytes exactly.
static_assert(kFullHeight - kTreeHeight == 8 * kTreeIndexBytes);

}  // namespace orvane::sphincs
