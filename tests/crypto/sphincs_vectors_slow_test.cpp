// Every published SPHINCS+ signature vector, signed again with every parallel
// Keccak form this CPU runs, and checked by digest, randomizer and verification.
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

// Each vector is replayed from its seed: the form under test makes the key pair, signs with the
// vector's own randomness and verifies the result, so no form relies on keys or signatures made by
// another. Fixed randomness is what makes the signature repeatable and its digest comparable.
TEST(SphincsVectors, EverySignatureVectorWithEveryKeccakForm) {
    const auto vectors = orvane::test::readJson("sphincs-shake-256f-simple.json");
    const auto forms = orvane::availableKeccakParallel();

    for (const auto& entry : vectors["signature_vectors"]) {
        const std::string id = entry["id"];
        const Bytes seed = unhex(entry["seed"]), message = unhex(entry["message"]), randomness = unhex(entry["optrand"]);
        // A message of the wrong length stops the whole test before any signing is done.
        ASSERT_EQ(message.size(), entry["message_len"].get<size_t>()) << id;
        for (const orvane::KeccakParallelForm* form : forms) {
            const std::string name = form->name;
            std::array<uint8_t, kPublicKeyBytes> publicKey;
            std::array<uint8_t, kSecretKeyBytes> secretKey;
            keyPairFromSeedWith(*form, std::span<const uint8_t, kSeedBytes>(seed.data(), kSeedBytes), publicKey, secretKey);

            Bytes signature(kSignatureBytes);
            signInto(*form, std::span<uint8_t, kSignatureBytes>(signature.data(), kSignatureBytes), message, secretKey,
                     std::span<const uint8_t, kRandomnessBytes>(randomness.data(), kRandomnessBytes));
            Bytes digest(SHA256_DIGEST_LENGTH);
            SHA256(signature.data(), signature.size(), digest.data());
            // The randomizer is compared apart from the digest: if it matches and the digest does
            // not, the difference lies in the later bytes.
            EXPECT_EQ(Bytes(signature.begin(), signature.begin() + kHashBytes), unhex(entry["R"])) << id << ' ' << name;
            EXPECT_EQ(digest, unhex(entry["sig_sha256"])) << id << ' ' << name;
            EXPECT_EQ(verifyWith(*form, signature, message, publicKey), entry["expected_verify"].get<bool>()) << id << ' ' << name;
        }
    }
}

}  // namespace
