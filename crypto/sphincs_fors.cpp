/*
 * Signs a 40-byte message with 35 hash trees of 512 leaves and recovers the public key from such a
 * signature. The message bits choose one leaf per tree; signing reveals that leaf's secret and the
 * sibling nodes on its path, and recovery hashes back up to the roots. Both directions end by
 * compressing the 35 roots, and both number nodes across all the trees, so their addresses must
 * agree exactly.
 */
#include "crypto/sphincs_fors.h"

#include <cstring>

#include "crypto/sphincs_tree.h"

namespace orvane::sphincs {

namespace {

Address forsAddress(uint64_t tree, uint32_t keyPair, AddressType type) noexcept {
    Address address = Address::of(0, tree, type);
    address.setKeyPair(keyPair);
    return address;
}

void compressRoots(const HashContext& context, uint64_t tree, uint32_t keyPair,
                   const uint8_t (&roots)[kForsTrees][kN], uint8_t* publicKey) noexcept {
    // The roots form one contiguous input of 35 * 32 = 1120 bytes, which is a multiple of 8 as
    // thash requires.
    thash(context, forsAddress(tree, keyPair, AddressType::ForsRoots),
          std::span<const uint8_t>(&roots[0][0], sizeof(roots)), publicKey);
}

// The 512 leaves of FORS tree `treeNumber`, with the secret element of leaf
// `revealed` copied out on the way.
void forsLeaves(const HashContext& context, uint64_t tree, uint32_t keyPair, uint32_t treeNumber, uint32_t revealed,
                uint8_t (*leaves)[kN], uint8_t* secret) noexcept {
    // Leaves are numbered through all the trees: leaf 9 of tree 2 has index 2 * 512 + 9 = 1033.
    const uint32_t offset = treeNumber * kForsLeaves;
    TweakedInputs inputs(context);
    const unsigned width = inputs.width();
    static_assert(kForsLeaves % kMaxWidth == 0, "every batch width divides the leaves of a tree");
    Address address = forsAddress(tree, keyPair, AddressType::ForsPrf);
    for (uint32_t first = 0; first < kForsLeaves; first += width) {
        PerLane<uint8_t*> outputs{};
        address.setType(AddressType::ForsPrf);
        for (unsigned lane = 0; lane < width; ++lane) {
            address.setTreeIndex(offset + first + lane);
            inputs.address(lane) = address;
            outputs[lane] = leaves[first + lane];
        }
        inputs.prfInPlace();
        // The message buffers hold the secret elements only until the next batch overwrites them,
        // so the revealed one is copied now.
        if (revealed >= first && revealed < first + width) std::memcpy(secret, inputs.message(revealed - first), kN);
        // The leaf hash uses the same index as the secret but another type, which keeps the two
        // hashes apart. The height word is still zero, as a leaf needs.
        for (unsigned lane = 0; lane < width; ++lane) inputs.address(lane).setType(AddressType::ForsTree);
        inputs.hash(kN, outputs);
    }
}

}  // namespace

ForsIndices forsIndices(const uint8_t* message) noexcept {
    ForsIndices indices{};
    unsigned bit = 0;
    for (auto& index : indices) {
        // Starting with bytes 0x01 0x01, bits 0 and 8 are set and the first index is 1 + 256 =
        // 257. The 35 indices use 315 of the 320 bits.
        for (unsigned j = 0; j < kForsHeight; ++j, ++bit) index |= ((message[bit >> 3] >> (bit & 7)) & 1u) << j;
    }
    return indices;
}

void forsSign(const HashContext& context, const uint8_t* message, uint64_t tree, uint32_t keyPair,
              uint8_t* signature, uint8_t* publicKey) noexcept {
    const ForsIndices indices = forsIndices(message);
    const Address base = forsAddress(tree, keyPair, AddressType::ForsTree);
    // levels[0] the leaves, then each level's parents after it: 1023 nodes.
    uint8_t nodes[2 * kForsLeaves * kN];
    uint8_t roots[kForsTrees][kN];

    for (uint32_t i = 0; i < kForsTrees; ++i) {
        uint8_t* treeSignature = signature + i * kForsTreeBytes;
        uint8_t* level = nodes;
        forsLeaves(context, tree, keyPair, i, indices[i], reinterpret_cast<uint8_t (*)[kN]>(level), treeSignature);
        for (unsigned height = 0; height < kForsHeight; ++height) {
            const size_t count = kForsLeaves >> height;
            // Flipping the lowest bit gives the sibling. For leaf 5 the path takes node 4, then 3,
            // then 0 at heights 0, 1 and 2. The revealed secret fills the first 32 bytes, hence
            // height + 1.
            std::memcpy(treeSignature + (height + 1) * kN, level + ((indices[i] >> height) ^ 1) * kN, kN);
            uint8_t* parents = level + count * kN;
            // The fourth argument is the number of this tree's first parent, counted over all the
            // trees. For tree 3 at height 1 that is 1536 >> 1 = 768.
            hashTreeLevel(context, base, height + 1, (i * kForsLeaves) >> (height + 1), level, count / 2, parents);
            level = parents;
        }
        // After nine halvings the level is a single node, the root of this tree.
        std::memcpy(roots[i], level, kN);
    }
    compressRoots(context, tree, keyPair, roots, publicKey);
}

void forsPublicKeyFromSignature(const HashContext& context, const uint8_t* message, uint64_t tree,
                                uint32_t keyPair, const uint8_t* signature, uint8_t* publicKey) noexcept {
    const ForsIndices indices = forsIndices(message);
    uint8_t roots[kForsTrees][kN];
    TweakedInputs inputs(context);
    const unsigned width = inputs.width();
    Address address = forsAddress(tree, keyPair, AddressType::ForsTree);

    // A batch of trees per pass: first their leaves, then one level of all
    // their paths per step. Lanes past the last tree are left out.
    for (uint32_t first = 0; first < kForsTrees; first += width) {
        PerLane<uint8_t*> outputs{};
        // The previous pass left the height at 9, while leaves are hashed at height 0.
        address.setTreeHeight(0);
        for (unsigned lane = 0; lane < width; ++lane) {
            const uint32_t i = first + lane;
            // The width need not divide 35. With four lanes the last pass starts at tree 32, and
            // lane 3 has no tree and gets a null output.
            outputs[lane] = i < kForsTrees ? roots[i] : nullptr;
            if (i >= kForsTrees) continue;
            address.setTreeIndex(i * kForsLeaves + indices[i]);
            inputs.address(lane) = address;
            std::memcpy(inputs.message(lane), signature + i * kForsTreeBytes, kN);
        }
        inputs.hash(kN, outputs);

        for (unsigned height = 0; height < kForsHeight; ++height) {
            address.setTreeHeight(height + 1);
            for (unsigned lane = 0; lane < width; ++lane) {
                const uint32_t i = first + lane;
                if (i >= kForsTrees) continue;
                const bool isRight = ((indices[i] >> height) & 1) != 0;
                const uint8_t* sibling = signature + i * kForsTreeBytes + (height + 1) * kN;
                // roots[i] holds the current node of the path and is also the hash output, so each
                // step replaces it with its parent. A set index bit means a right child, which
                // goes into the second half with the sibling before it.
                std::memcpy(inputs.message(lane) + (isRight ? kN : 0), roots[i], kN);
                std::memcpy(inputs.message(lane) + (isRight ? 0 : kN), sibling, kN);
                // The numbering must match forsSign: leaf 5 of tree 3 has index 1541, and its
                // parent is 1541 >> 1 = 770, or 768 + 2.
                address.setTreeIndex((i * kForsLeaves + indices[i]) >> (height + 1));
                inputs.address(lane) = address;
            }
            inputs.hash(2 * kN, outputs);
        }
    }
    compressRoots(context, tree, keyPair, roots, publicKey);
}

}  // namespace orvane::sphincs
