// Merkle trees of SPHINCS+: a level of parents hashed a batch at a time, the
// root recovered from a leaf and its authentication path, and one XMSS layer
// of the hypertree (16 WOTS+ leaves) signed or only built for its root.
// Stateless; the caller's HashContext carries the seeds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/sphincs_hash.h"

namespace orvane::sphincs {

// parents[i] = H(ADRS with height and index firstIndex + i, children[2i] || children[2i+1])
// for i < parentCount, a batch at a time; the layer, tree, type and key pair
// come from the base address.
void hashTreeLevel(const HashContext& context, const Address& base, uint32_t height, uint32_t firstIndex,
                   const uint8_t* children, size_t parentCount, uint8_t* parents) noexcept;

// The root above the leaf at leafIndex given its path of `height` siblings,
// bottom first.
void rootFromPath(const HashContext& context, const Address& base, const uint8_t* leaf, uint32_t leafIndex,
                  const uint8_t* path, unsigned height, uint8_t* root) noexcept;

// Builds the XMSS tree at (layer, tree). With a message, writes the layer's
// signature of it by key pair leafIndex (WOTS+ signature, then the path) into
// signature (kLayerBytes). Always writes the root.
void xmssBuild(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t leafIndex,
               const uint8_t* message, uint8_t* signature, uint8_t* root) noexcept;

// The root that the layer signature of the message implies.
void xmssRootFromSignature(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t leafIndex,
                           const uint8_t* signature, const uint8_t* message, uint8_t* root) noexcept;

}  // namespace orvane::sphincs
