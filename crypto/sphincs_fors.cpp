#include "crypto/sphincs_fors.h"

#include <cstring>

#include <openssl/crypto.h>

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
    thash(context, forsAddress(tree, keyPair, AddressType::ForsRoots),
          std::span<const uint8_t>(&roots[0][0], sizeof(roots)), publicKey);
}

// The 512 leaves of FORS tree `treeNumber`, with the secret element of leaf
// `revealed` copied out on the way.
void forsLeaves(const HashContext& context, uint64_t tree, uint32_t keyPair, uint32_t treeNumber, uint32_t revealed,
                uint8_t (*leaves)[kN], uint8_t* secret) noexcept {
    const uint32_t offset = treeNumber * kForsLeaves;
    std::array<Address, 4> addresses;
    for (uint32_t first = 0; first < kForsLeaves; first += 4) {
        std::array<uint8_t*, 4> values;
        for (unsigned lane = 0; lane < 4; ++lane) {
            addresses[lane] = forsAddress(tree, keyPair, AddressType::ForsPrf);
            addresses[lane].setTreeIndex(offset + first + lane);
            values[lane] = leaves[first + lane];
        }
        prfX4(context, addresses, values);
        if (revealed >= first && revealed < first + 4) std::memcpy(secret, leaves[revealed], kN);
        for (auto& address : addresses) address.setType(AddressType::ForsTree);
        thashX4(context, addresses, {values[0], values[1], values[2], values[3]}, kN, values);
    }
}

}  // namespace

ForsIndices forsIndices(const uint8_t* message) noexcept {
    ForsIndices indices{};
    unsigned bit = 0;
    for (auto& index : indices) {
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
            std::memcpy(treeSignature + (height + 1) * kN, level + ((indices[i] >> height) ^ 1) * kN, kN);
            uint8_t* parents = level + count * kN;
            hashTreeLevel(context, base, height + 1, (i * kForsLeaves) >> (height + 1), level, count / 2, parents);
            level = parents;
        }
        std::memcpy(roots[i], level, kN);
    }
    compressRoots(context, tree, keyPair, roots, publicKey);
}

void forsPublicKeyFromSignature(const HashContext& context, const uint8_t* message, uint64_t tree,
                                uint32_t keyPair, const uint8_t* signature, uint8_t* publicKey) noexcept {
    const ForsIndices indices = forsIndices(message);
    uint8_t roots[kForsTrees][kN];
    uint8_t scratch[2 * kN];
    const Address base = forsAddress(tree, keyPair, AddressType::ForsTree);
    uint8_t pairs[4][2 * kN] = {};

    // Four trees per pass: first their leaves, then one level of all four paths per step.
    for (uint32_t first = 0; first < kForsTrees; first += 4) {
        std::array<Address, 4> addresses = {base, base, base, base};
        std::array<const uint8_t*, 4> inputs;
        std::array<uint8_t*, 4> outputs;
        for (unsigned lane = 0; lane < 4; ++lane) {
            const uint32_t i = first + lane;
            const bool used = i < kForsTrees;
            addresses[lane].setTreeIndex(used ? i * kForsLeaves + indices[i] : 0);
            inputs[lane] = used ? signature + i * kForsTreeBytes : signature;
            outputs[lane] = used ? roots[i] : scratch;
        }
        thashX4(context, addresses, inputs, kN, outputs);

        for (unsigned height = 0; height < kForsHeight; ++height) {
            for (unsigned lane = 0; lane < 4; ++lane) {
                const uint32_t i = first + lane;
                if (i >= kForsTrees) {
                    inputs[lane] = pairs[lane];
                    outputs[lane] = scratch;
                    continue;
                }
                const uint32_t position = i * kForsLeaves + indices[i];
                const bool isRight = ((indices[i] >> height) & 1) != 0;
                const uint8_t* sibling = signature + i * kForsTreeBytes + (height + 1) * kN;
                std::memcpy(pairs[lane] + (isRight ? kN : 0), roots[i], kN);
                std::memcpy(pairs[lane] + (isRight ? 0 : kN), sibling, kN);
                addresses[lane].setTreeHeight(height + 1);
                addresses[lane].setTreeIndex(position >> (height + 1));
                inputs[lane] = pairs[lane];
                outputs[lane] = roots[i];
            }
            thashX4(context, addresses, inputs, 2 * kN, outputs);
        }
    }
    compressRoots(context, tree, keyPair, roots, publicKey);
}

}  // namespace orvane::sphincs
