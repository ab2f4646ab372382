// SPHINCS+-SHAKE-256f-simple through its public interface: key pairs and
// signatures byte for byte against the known answers, every parallel Keccak
// form, randomised signing, and verification refusing every kind of damage.
#include "crypto/sphincs.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "crypto/keccak_parallel.h"
#include "crypto/sphincs_backend.h"
#include "support/test_data.h"

namespace {

using namespace orvane::sphincs;
using orvane::test::unhex;
using Bytes = std::vector<uint8_t>;

const nlohmann::json& vectors() {
    static const nlohmann::json json = orvane::test::readJson("sphincs-shake-256f-simple.json");
    return json;
}

struct KeyPair {
    std::array<uint8_t, kPublicKeyBytes> publicKey{};
    std::array<uint8_t, kSecretKeyBytes> secretKey{};
};

KeyPair keyPairOf(const Bytes& seed, const orvane::KeccakParallelForm& keccak = orvane::bestKeccakParallel()) {
    KeyPair pair;
    keyPairFromSeedWith(keccak, std::span<const uint8_t, kSeedBytes>(seed.data(), kSeedBytes), pair.publicKey,
                        pair.secretKey);
    return pair;
}

Bytes sha256(const Bytes& bytes) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

Bytes signWith(const orvane::KeccakParallelForm& keccak, const Bytes& message, const KeyPair& pair, const Bytes& randomness) {
    Bytes signature(kSignatureBytes);
    signInto(keccak, std::span<uint8_t, kSignatureBytes>(signature.data(), kSignatureBytes), message, pair.secretKey,
             std::span<const uint8_t, kRandomnessBytes>(randomness.data(), kRandomnessBytes));
    return signature;
}

// Key A, the "abc" message with zero randomness: the one vector published in full.
struct AbcFixture {
    KeyPair key = keyPairOf(unhex(vectors()["keypair_vectors"][0]["seed"]));
    Bytes message = {'a', 'b', 'c'};
    Bytes signature = unhex(vectors()["signature_vectors"][1]["sig"]);
};

TEST(Sphincs, KeyPairsFromSeedAgreeWithKnownAnswers) {
    for (const auto& entry : vectors()["keypair_vectors"]) {
        const KeyPair pair = keyPairOf(unhex(entry["seed"]));
        EXPECT_EQ(Bytes(pair.publicKey.begin(), pair.publicKey.end()), unhex(entry["pk"])) << entry["name"];
        EXPECT_EQ(Bytes(pair.secretKey.begin(), pair.secretKey.end()), unhex(entry["sk"])) << entry["name"];

        // The public entry point gives the same keys.
        const Bytes seed = unhex(entry["seed"]);
        KeyPair viaInterface;
        keyPairFromSeed(std::span<const uint8_t, kSeedBytes>(seed.data(), kSeedBytes), viaInterface.publicKey,
                        viaInterface.secretKey);
        EXPECT_EQ(viaInterface.publicKey, pair.publicKey);
        EXPECT_EQ(viaInterface.secretKey, pair.secretKey);
    }
}

TEST(Sphincs, KeyPairIsNotTheEarlierRoundsKey) {
    const auto& older = vectors()["other_versions_for_detection"]["round3_v3_0"];
    const KeyPair pair = keyPairOf(unhex(vectors()["keypair_vectors"][0]["seed"]));
    EXPECT_NE(Bytes(pair.publicKey.begin(), pair.publicKey.end()), unhex(older["seed_A_pk"]));
}

// Two of the six signature vectors here (one per randomness, with different
// messages); the slow suite signs all six with both Keccak forms.
TEST(Sphincs, SignsKnownAnswersByteForByte) {
    const AbcFixture abc;
    const Bytes zero(kRandomnessBytes, 0);
    const Bytes signature = signWithRandomness(abc.message, abc.key.secretKey,
                                               std::span<const uint8_t, kRandomnessBytes>(zero.data(), kRandomnessBytes));
    ASSERT_EQ(signature.size(), kSignatureBytes);
    EXPECT_EQ(signature, abc.signature);

    const auto& m1000 = vectors()["signature_vectors"][5];
    const Bytes message = unhex(m1000["message"]);
    const Bytes other = signWith(orvane::bestKeccakParallel(), message, abc.key, unhex(m1000["optrand"]));
    EXPECT_EQ(Bytes(other.begin(), other.begin() + kHashBytes), unhex(m1000["R"]));
    EXPECT_EQ(sha256(other), unhex(m1000["sig_sha256"]));
    EXPECT_TRUE(verify(other, message, abc.key.publicKey));
}

// Every parallel Keccak form the CPU runs (portable, and AVX2 and AVX-512
// where present) must give the same keys and signature and accept the same
// signatures; the tests above ran the fastest form.
TEST(Sphincs, EveryKeccakFormGivesTheSameBytes) {
    const AbcFixture abc;
    Bytes damaged = abc.signature;
    damaged[kSignatureBytes / 2] ^= 1;
    for (const orvane::KeccakParallelForm* form : orvane::availableKeccakParallel()) {
        const std::string name = form->name;
        const KeyPair key = keyPairOf(unhex(vectors()["keypair_vectors"][0]["seed"]), *form);
        EXPECT_EQ(key.publicKey, abc.key.publicKey) << name;
        EXPECT_TRUE(verifyWith(*form, abc.signature, abc.message, abc.key.publicKey)) << name;
        EXPECT_FALSE(verifyWith(*form, damaged, abc.message, abc.key.publicKey)) << name;
    }
    // One signature with the portable form: the fastest form signed above.
    EXPECT_EQ(signWith(orvane::kKeccakPortable, abc.message, abc.key, Bytes(kRandomnessBytes, 0)), abc.signature);
}

TEST(Sphincs, RandomisedSigningVerifiesAndDiffersFromTheDeterministicSignature) {
    const AbcFixture abc;
    const Bytes signature = sign(abc.message, abc.key.secretKey);
    ASSERT_EQ(signature.size(), kSignatureBytes);
    EXPECT_TRUE(verify(signature, abc.message, abc.key.publicKey));
    EXPECT_NE(Bytes(signature.begin(), signature.begin() + kHashBytes), Bytes(abc.signature.begin(), abc.signature.begin() + kHashBytes));
}

TEST(SphincsVerify, AcceptsThePublishedSignature) {
    const AbcFixture abc;
    EXPECT_TRUE(verify(abc.signature, abc.message, abc.key.publicKey));
}

// One flipped bit in every part of the signature: R, each FORS tree's secret
// and path, each layer's WOTS+ signature and path, and the published spots.
TEST(SphincsVerify, RefusesAFlippedBitInEveryPartOfTheSignature) {
    const AbcFixture abc;
    std::vector<size_t> bits = {0, 32 * 8 + 3, 24913 * 8 + 6, (kSignatureBytes - 1) * 8 + 1};
    for (size_t tree = 0; tree < 35; ++tree) {
        const size_t start = kHashBytes + tree * 320;
        bits.push_back(start * 8 + tree % 8);                  // the revealed secret
        bits.push_back((start + 32 + (tree % 9) * 32) * 8 + 5);  // a node of its path
    }
    for (size_t layer = 0; layer < 17; ++layer) {
        const size_t start = kHashBytes + 35 * 320 + layer * 2272;
        bits.push_back((start + (layer * 4 % 67) * 32 + 17) * 8 + 2);  // a WOTS+ chain value
        bits.push_back((start + 67 * 32 + (layer % 4) * 32 + 31) * 8 + 7);  // a path node
    }
    for (size_t bit : bits) {
        Bytes damaged = abc.signature;
        damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(verify(damaged, abc.message, abc.key.publicKey)) << "bit " << bit;
    }
}

TEST(SphincsVerify, RefusesOtherMessagesKeysAndLengths) {
    const AbcFixture abc;
    for (const Bytes& message : {Bytes{}, Bytes{'a', 'b', 'b'}, Bytes{'a', 'b', 'c', 0}, Bytes{'a', 'b'}})
        EXPECT_FALSE(verify(abc.signature, message, abc.key.publicKey)) << message.size() << " bytes";

    const KeyPair keyB = keyPairOf(unhex(vectors()["keypair_vectors"][1]["seed"]));
    EXPECT_FALSE(verify(abc.signature, abc.message, keyB.publicKey));
    Bytes otherRoot(abc.key.publicKey.begin(), abc.key.publicKey.end());
    otherRoot[kPublicKeyBytes - 1] ^= 0x80;
    EXPECT_FALSE(verify(abc.signature, abc.message, otherRoot));

    const Bytes key(abc.key.publicKey.begin(), abc.key.publicKey.end());
    Bytes longKey = key;
    longKey.push_back(0);
    for (const Bytes& badKey : {Bytes{}, Bytes(key.begin(), key.end() - 1), longKey, Bytes(97, 0x02)})
        EXPECT_FALSE(verify(abc.signature, abc.message, badKey)) << badKey.size() << "-byte key";

    Bytes longSignature = abc.signature;
    longSignature.push_back(0);
    for (const Bytes& badSignature : {Bytes{}, Bytes(abc.signature.begin(), abc.signature.end() - 1), longSignature,
                                      Bytes(kSignatureBytes, 0)})
        EXPECT_FALSE(verify(badSignature, abc.message, abc.key.publicKey)) << badSignature.size() << "-byte signature";
}

}  // namespace
