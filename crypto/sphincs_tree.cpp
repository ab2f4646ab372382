/*
 * Computes Merkle roots in two ways that have to agree. For signing, xmssBuild gets the leaves
 * from wotsLeaves, hashes them upwards with hashTreeLevel and copies the siblings of the signing
 * leaf into the signature. For checking, xmssRootFromSignature recovers one leaf and rootFromPath
 * climbs from it with those siblings. Both address a parent by its height, counted from 1 above
 * the leaves, and its index, so they must change together.
 */
#include "crypto/sphincs_tree.h"

#include <cstring>
#include <optional>

#include "crypto/sphincs_wots.h"

namespace orvane::sphincs {

void hashTreeLevel(const HashContext& context, const Address& base, uint32_t height, uint32_t firstIndex,
                   const uint8_t* children, size_t parentCount, uint8_t* parents) noexcept {
    TweakedInputs inputs(context);
    const unsigned width = inputs.width();
    Address address = base;
    address.setTreeHeight(height);
    for (size_t first = 0; first < parentCount; first += width) {
        // Cleared for each batch, so lanes past the last parent stay null and are left out: one
        // parent at width 4 uses lane 0 only.
        PerLane<uint8_t*> outputs{};
        for (unsigned lane = 0; lane < width && first + lane < parentCount; ++lane) {
            const size_t parent = first + lane;
            address.setTreeIndex(firstIndex + static_cast<uint32_t>(parent));
            inputs.address(lane) = address;
            std::memcpy(inputs.message(lane), children + 2 * kN * parent, 2 * kN);
            outputs[lane] = parents + kN * parent;
        }
        inputs.hash(2 * kN, outputs);
    }
}

void rootFromPath(const HashContext& context, const Address& base, const uint8_t* leaf, uint32_t leafIndex,
                  const uint8_t* path, unsigned height, uint8_t* root) noexcept {
    Address address = base;
    uint8_t pair[2 * kN];
    std::memcpy(root, leaf, kN);
    for (unsigned level = 0; level < height; ++level) {
        // The node's index at this level is leafIndex >> level, and an odd one is a right child.
        // Leaf 5 is right (parent 2), then left (parent 1), then right (parent 0). Swapped halves
        // would give another root.
        const bool isRight = ((leafIndex >> level) & 1) != 0;
        std::memcpy(pair + (isRight ? kN : 0), root, kN);
        std::memcpy(pair + (isRight ? 0 : kN), path + level * kN, kN);
        address.setTreeHeight(level + 1);
        address.setTreeIndex(leafIndex >> (level + 1));
        thash(context, address, pair, root);
    }
}

void xmssBuild(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t leafIndex,
               const uint8_t* message, uint8_t* signature, uint8_t* root) noexcept {
    // nodes[0] holds the 16 leaves, nodes[z] the 16 >> z nodes of height z.
    uint8_t nodes[kTreeHeight + 1][kTreeLeaves][kN];
    std::optional<WotsDigits> digits;
    if (message != nullptr) digits = wotsDigits(message);

    const unsigned width = context.width();
    static_assert(kTreeLeaves % kMaxWidth == 0, "every batch width divides the leaves of a tree");
    for (uint32_t first = 0; first < kTreeLeaves; first += width) {
        // Set only in the batch that holds leafIndex: leaf 6 at width 4 is lane 2 of the batch
        // starting at 4.
        std::optional<WotsSigning> signing;
        if (digits && leafIndex >= first && leafIndex < first + width)
            signing = WotsSigning{leafIndex - first, &*digits, signature};
        PerLane<uint8_t*> leaves{};
        for (unsigned lane = 0; lane < width; ++lane) leaves[lane] = nodes[0][first + lane];
        wotsLeaves(context, layer, tree, first, signing, leaves);
    }

    const Address base = Address::of(layer, tree, AddressType::Tree);
    for (unsigned height = 1; height <= kTreeHeight; ++height)
        hashTreeLevel(context, base, height, 0, &nodes[height - 1][0][0], kTreeLeaves >> height, &nodes[height][0][0]);

    if (message != nullptr) {
        uint8_t* path = signature + kWotsBytes;
        // Flipping the lowest index bit gives the sibling: leaf 5 takes nodes 4, 3, 0 and 1 of
        // heights 0 to 3.
        for (unsigned height = 0; height < kTreeHeight; ++height)
            std::memcpy(path + height * kN, nodes[height][(leafIndex >> height) ^ 1], kN);
    }
    std::memcpy(root, nodes[kTreeHeight][0], kN);
}

void xmssRootFromSignature(const HashContext& context, uint32_t layer, uint64_t tree, uint32_t leafIndex,
                           const uint8_t* signature, const uint8_t* message, uint8_t* root) noexcept {
    uint8_t leaf[kN];
    // A signature that does not fit the message still yields a leaf and a root, just different
    // ones; no mismatch is reported here.
    wotsLeafFromSignature(context, layer, tree, leafIndex, signature, message, leaf);
    rootFromPath(context, Address::of(layer, tree, AddressType::Tree), leaf, leafIndex, signature + kWotsBytes,
                 kTreeHeight, root);
}

}  // namespace orvane::sphincs
