/*
 * Creates SPHINCS+ key pairs, signs and verifies by chaining a FORS signature through 17 layers of
 * hash trees. A digest of the message picks the FORS key pair and the path upwards; each layer
 * then signs the root found below it. Verification walks the same path from the signature and
 * compares the final root with the one in the public key. The outer functions add the choice of
 * Keccak form, the allocation and the randomness.
 */
#include "crypto/sphincs.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "crypto/sphincs_backend.h"
#include "crypto/sphincs_fors.h"
#include "crypto/sphincs_tree.h"

namespace orvane::sphincs {

namespace {

// Where the message digest puts the signature in the hypertree.
struct DigestParts {
    // Points into the digest passed to splitDigest, so that buffer must outlive this struct.
    const uint8_t* forsMessage;
    uint64_t tree;
    uint32_t leaf;
};

// The 40 bytes for FORS come first, then a big-endian 64-bit tree index, then a byte whose low
// bits give the leaf. With h = 68 and d = 17 a tree has 4 levels, so 64 + 4 bits cover the whole
// height.
DigestParts splitDigest(std::span<const uint8_t, kDigestBytes> digest) noexcept {
    return {digest.data(), endian::loadBE<uint64_t>(digest.data() + kForsMessageBytes),
            digest[kForsMessageBytes + kTreeIndexBytes] & (kTreeLeaves - 1u)};
}

// Moves one layer up: the tree's low bits pick the leaf in the tree above.
void climb(uint64_t& tree, uint32_t& leaf) noexcept {
    // The leaf must be taken before the shift drops its bits. With 4 levels per tree, tree 0x35
    // gives leaf 5 in tree 3 of the next layer.
    leaf = static_cast<uint32_t>(tree & (kTreeLeaves - 1));
    tree >>= kTreeHeight;
}

}  // namespace

void keyPairFromSeedWith(const KeccakParallelForm& keccak, std::span<const uint8_t, kSeedBytes> seed,
                         std::span<uint8_t, kPublicKeyBytes> publicKey,
                         std::span<uint8_t, kSecretKeyBytes> secretKey) noexcept {
    const auto secretSeed = seed.subspan<0, kN>();
    const auto publicSeed = seed.subspan<2 * kN, kN>();
    const HashContext context(publicSeed, secretSeed, keccak);

    uint8_t root[kN];
    // The top layer has a single tree, number 0, and its root is the public root. Nothing is
    // signed here, so the two pointers that signInto passes for the signed node and the signature
    // are null.
    xmssBuild(context, kLayers - 1, 0, 0, nullptr, nullptr, root);

    std::copy(seed.begin(), seed.end(), secretKey.begin());
    std::memcpy(secretKey.data() + kSeedBytes, root, kN);
    std::copy(publicSeed.begin(), publicSeed.end(), publicKey.begin());
    std::memcpy(publicKey.data() + kN, root, kN);
}

void signInto(const KeccakParallelForm& keccak, std::span<uint8_t, kSignatureBytes> signature,
              std::span<const uint8_t> message, std::span<const uint8_t, kSecretKeyBytes> secretKey,
              std::span<const uint8_t, kRandomnessBytes> randomness) noexcept {
    const auto secretSeed = secretKey.subspan<0, kN>();
    const auto secretPrf = secretKey.subspan<kN, kN>();
    // The secret key ends with PK.seed and PK.root, so the public key is simply its last 64 bytes.
    const auto publicKey = secretKey.subspan<2 * kN, kPublicKeyBytes>();
    const HashContext context(publicKey.subspan<0, kN>(), secretSeed, keccak);

    uint8_t* out = signature.data();
    // The randomiser becomes the first 32 bytes of the signature, and hashMessage reads it back
    // from there. The verifier can therefore repeat the digest without the secret key.
    prfMessage(secretPrf, randomness, message, out);
    uint8_t digest[kDigestBytes];
    hashMessage(out, publicKey, message, digest);
    auto [forsMessage, tree, leaf] = splitDigest(digest);
    out += kN;

    uint8_t root[kN];
    forsSign(context, forsMessage, tree, leaf, out, root);
    out += kForsBytes;
    // The parts add up to the fixed size: 32 + 35 * 10 * 32 + 17 * 2272 = 49856 bytes.
    for (uint32_t layer = 0; layer < kLayers; ++layer) {
        // root is both the node to sign and the result, so the signed value must be used before
        // the new root is written.
        xmssBuild(context, layer, tree, leaf, root, out, root);
        out += kLayerBytes;
        climb(tree, leaf);
    }
}

bool verifyWith(const KeccakParallelForm& keccak, std::span<const uint8_t> signature, std::span<const uint8_t> message,
                std::span<const uint8_t> publicKey) noexcept {
    // The lengths must be checked before the fixed-size span and the pointer steps below, which
    // rely on them.
    if (signature.size() != kSignatureBytes || publicKey.size() != kPublicKeyBytes) return false;
    const auto key = publicKey.first<kPublicKeyBytes>();
    // Verification needs no secret, so the secret seed is left empty.
    const HashContext context(key.first<kN>(), {}, keccak);

    const uint8_t* in = signature.data();
    uint8_t digest[kDigestBytes];
    hashMessage(in, key, message, digest);
    auto [forsMessage, tree, leaf] = splitDigest(digest);
    in += kN;

    uint8_t root[kN];
    forsPublicKeyFromSignature(context, forsMessage, tree, leaf, in, root);
    in += kForsBytes;
    for (uint32_t layer = 0; layer < kLayers; ++layer) {
        xmssRootFromSignature(context, layer, tree, leaf, in, root, root);
        in += kLayerBytes;
        climb(tree, leaf);
    }
    // A changed message, signature or key seed leads to a different root, so this one comparison
    // decides the result.
    return std::memcmp(root, key.data() + kN, kN) == 0;
}

void keyPairFromSeed(std::span<const uint8_t, kSeedBytes> seed, std::span<uint8_t, kPublicKeyBytes> publicKey,
                     std::span<uint8_t, kSecretKeyBytes> secretKey) noexcept {
    keyPairFromSeedWith(bestKeccakParallel(), seed, publicKey, secretKey);
}

std::vector<uint8_t> signWithRandomness(std::span<const uint8_t> message,
                                        std::span<const uint8_t, kSecretKeyBytes> secretKey,
                                        std::span<const uint8_t, kRandomnessBytes> randomness) {
    std::vector<uint8_t> signature(kSignatureBytes);
    signInto(bestKeccakParallel(), std::span<uint8_t, kSignatureBytes>(signature), message, secretKey, randomness);
    return signature;
}

std::vector<uint8_t> sign(std::span<const uint8_t> message, std::span<const uint8_t, kSecretKeyBytes> secretKey) {
    uint8_t randomness[kRandomnessBytes];
    if (RAND_bytes(randomness, sizeof(randomness)) != 1)
        throw std::runtime_error("SPHINCS+ signing: no secure randomness available");
    auto signature = signWithRandomness(message, secretKey, randomness);
    OPENSSL_cleanse(randomness, sizeof(randomness));
    return signature;
}

bool verify(std::span<const uint8_t> signature, std::span<const uint8_t> message,
            std::span<const uint8_t> publicKey) noexcept {
    return verifyWith(bestKeccakParallel(), signature, message, publicKey);
}

}  // namespace orvane::sphincs
