// The 32-byte hash address (ADRS) of SPHINCS+: eight big-endian 32-bit words
// (layer, three words of tree, type, key pair, chain or height, hash or index)
// kept in the serialised form that the hashes absorb. A plain value type.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/endian.h"

namespace orvane::sphincs {

enum class AddressType : uint32_t {
    WotsHash = 0,
    WotsPublicKey = 1,
    Tree = 2,
    ForsTree = 3,
    ForsRoots = 4,
    WotsPrf = 5,
    ForsPrf = 6,
};

class Address {
public:
    [[nodiscard]] const uint8_t* data() const noexcept { return bytes_.data(); }
    [[nodiscard]] uint64_t word64(unsigned index) const noexcept { return endian::loadLE64(bytes_.data() + 8 * index); }

    void setLayer(uint32_t layer) noexcept { setWord(0, layer); }
    // The tree occupies words 1 to 3; its top word is always zero here.
    void setTree(uint64_t tree) noexcept {
        setWord(1, 0);
        endian::storeBE(bytes_.data() + 8, tree);
    }
    // Changes the type only: words 5 to 7 keep their values.
    void setType(AddressType type) noexcept { setWord(4, static_cast<uint32_t>(type)); }
    void setKeyPair(uint32_t keyPair) noexcept { setWord(5, keyPair); }
    void setChain(uint32_t chain) noexcept { setWord(6, chain); }
    void setHash(uint32_t hash) noexcept { setWord(7, hash); }
    void setTreeHeight(uint32_t height) noexcept { setWord(6, height); }
    void setTreeIndex(uint32_t index) noexcept { setWord(7, index); }

    // A fresh address of the given layer, tree and type; all other words zero.
    [[nodiscard]] static Address of(uint32_t layer, uint64_t tree, AddressType type) noexcept {
        Address address;
        address.setLayer(layer);
        address.setTree(tree);
        address.setType(type);
        return address;
    }

private:
    void setWord(unsigned index, uint32_t value) noexcept { endian::storeBE(bytes_.data() + 4 * index, value); }

    std::array<uint8_t, 32> bytes_{};
};

}  // namespace orvane::sphincs
