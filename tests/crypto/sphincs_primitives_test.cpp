// The building blocks under SPHINCS+: SHAKE256 against OpenSSL, the parallel
// permutations against the scalar one, and each tweakable hash, WOTS+ leaf,
// FORS key and XMSS root against the published intermediate values.
#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto/keccak.h"
#include "crypto/keccak_parallel.h"
#include "crypto/shake256.h"
#include "crypto/sphincs_fors.h"
#include "crypto/sphincs_hash.h"
#include "crypto/sphincs_tree.h"
#include "crypto/sphincs_wots.h"
#include "support/test_data.h"

namespace {

using namespace orvane::sphincs;
using orvane::KeccakParallelForm;
using orvane::KeccakParallelState;
using orvane::test::unhex;
using Bytes = std::vector<uint8_t>;

// The checks climb from the bottom up: the streaming hash is held against an outside
// implementation, then it and the scalar permutation become the reference for the parallel forms,
// and the batch hash is held against the scalar one. WOTS+, FORS and XMSS steps are then compared
// with published values. Random inputs come from generators with fixed seeds, so a failure repeats
// on the next run. The published values are parsed once, on first use, and shared by reference.
// Several tests pick entries by position, so the order of the arrays in the JSON matters.
const nlohmann::json& vectors() {
    static const nlohmann::json json = orvane::test::readJson("sphincs-shake-256f-simple.json");
    return json;
}

// SHAKE256 has no fixed output length, so the XOF form of the final call is used, which takes the
// length wanted. 300 bytes, for example, need three 136-byte blocks squeezed.
Bytes opensslShake256(const Bytes& input, size_t outputBytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes output(outputBytes);
    EXPECT_EQ(EVP_DigestInit_ex(context.get(), EVP_shake256(), nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(context.get(), input.data(), input.size()), 1);
    EXPECT_EQ(EVP_DigestFinalXOF(context.get(), output.data(), output.size()), 1);
    return output;
}


// The hex must decode to at most kN bytes, since the copy is bounded only by its source. A shorter
// string leaves zeros at the end.
std::array<uint8_t, kN> seedOf(const std::string& hex) {
    const Bytes bytes = unhex(hex);
    std::array<uint8_t, kN> seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return seed;
}

Address addressFromBytes(const Bytes& bytes) {
    // Words: layer, tree (three words), type, key pair, word 6, word 7, all big-endian.
    auto word = [&](unsigned i) { return orvane::endian::loadBE<uint32_t>(bytes.data() + 4 * i); };
    // The tree is read as 64 bits from byte 8, which is words 2 and 3. Word 1, the top of the
    // three-word tree field, is not passed on, so only the comparison below would notice a value
    // there.
    Address address = Address::of(word(0), orvane::endian::loadBE<uint64_t>(bytes.data() + 8),
                                  static_cast<AddressType>(word(4)));
    address.setKeyPair(word(5));
    address.setTreeHeight(word(6));
    address.setTreeIndex(word(7));
    // Rebuilding the address through its setters and comparing all 32 bytes tests the field layout
    // as well as the conversion.
    EXPECT_EQ(Bytes(address.data(), address.data() + 32), bytes);
    return address;
}

// Digits are lower case with the high half of each byte first, 0xa5 giving "a5", so the strings
// compared with it must be lower case too.
std::string hexOf(const uint8_t* bytes, size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

TEST(Shake256, AgreesWithOpenSslAcrossBlockEdgesAndSplits) {
    std::mt19937 random(7);
    // A SHAKE256 block is 136 bytes and a lane is 8. The lengths therefore sit just below, on and
    // just above one lane, one block and two blocks.
    for (size_t inputBytes : {0, 1, 7, 8, 9, 31, 135, 136, 137, 271, 272, 273, 1000}) {
        Bytes input(inputBytes);
        for (auto& byte : input) byte = static_cast<uint8_t>(random());
        for (size_t outputBytes : {1, 32, 49, 136, 137, 300}) {
            const Bytes expected = opensslShake256(input, outputBytes);
            // Pieces of 5 keep falling out of step with the 8-byte lanes, 136 feeds whole blocks,
            // and inputBytes + 1 hands over the whole input in one call.
            for (size_t piece : {size_t{1}, size_t{5}, size_t{8}, size_t{136}, inputBytes + 1}) {
                orvane::Shake256 hash;
                // With empty input this loop never runs, so the squeeze has to pad a state that
                // absorbed nothing.
                for (size_t offset = 0; offset < inputBytes; offset += piece)
                    hash.absorb(std::span<const uint8_t>(input).subspan(offset, std::min(piece, inputBytes - offset)));
                // Squeezing in two uneven parts must continue the same stream.
                Bytes output(outputBytes);
                // One output byte gives a head of 0, so the first squeeze is empty and must not
                // disturb the stream. For 300 bytes the head is 100 and the second part starts
                // inside the first block and crosses two block edges.
                const size_t head = outputBytes / 3;
                hash.squeeze(std::span<uint8_t>(output).first(head));
                hash.squeeze(std::span<uint8_t>(output).subspan(head));
                EXPECT_EQ(output, expected) << inputBytes << " in, " << outputBytes << " out, pieces of " << piece;
            }
        }
    }
}

TEST(KeccakParallel, EveryFormPermutesEachInstanceLikeTheScalarPermutation) {
    std::mt19937_64 random(11);
    for (const KeccakParallelForm* form : orvane::availableKeccakParallel()) {
        const unsigned width = form->width;
        for (int trial = 0; trial < 8; ++trial) {
            KeccakParallelState state;
            // Trial 0 permutes the all-zero state. The later trials give the instances different
            // words, so a mix-up between instances shows.
            for (auto& word : state.words) word = trial == 0 ? 0 : random();
            uint64_t expected[orvane::kMaxKeccakWidth][25];
            for (unsigned k = 0; k < width; ++k) {
                // The instances are interleaved: word k of each group of width words belongs to
                // instance k. At width 4, lane 2 of instance 1 is word 9. The expected values are
                // taken before the permutation because it overwrites the state.
                for (unsigned lane = 0; lane < 25; ++lane) expected[k][lane] = state.words[width * lane + k];
                keccakf(expected[k]);
            }
            form->permute(state);
            for (unsigned k = 0; k < width; ++k) {
                for (unsigned lane = 0; lane < 25; ++lane)
                    ASSERT_EQ(state.words[width * lane + k], expected[k][lane])
                        << form->name << " trial " << trial << " instance " << k << " lane " << lane;
            }
        }
    }
}

// The one-block SHAKE256 of every form against the streaming one, with each
// output written over its own input as the chains do, and with instance 1
// marked unused (null output), which must leave its bytes alone.
TEST(KeccakParallel, EveryFormHashesOneBlockLikeShake256) {
    std::mt19937 random(5);
    for (const KeccakParallelForm* form : orvane::availableKeccakParallel()) {
        // Lengths are counted in 8-byte lanes, so these are 32 to 128 bytes. Even the longest
        // leaves 8 bytes of the 136-byte block for the padding.
        for (unsigned lanes : {4u, 8u, 12u, 16u}) {
            for (bool skipOne : {false, true}) {
                std::vector<Bytes> inputs(form->width), expected(form->width);
                std::vector<const uint8_t*> in;
                std::vector<uint8_t*> out;
                for (unsigned k = 0; k < form->width; ++k) {
                    inputs[k].resize(8 * lanes);
                    for (auto& byte : inputs[k]) byte = static_cast<uint8_t>(random());
                    expected[k].resize(32);
                    // The reference must be computed first, because the call under test writes its
                    // 32 bytes over this same input.
                    orvane::shake256(expected[k], inputs[k]);
                    in.push_back(inputs[k].data());
                    out.push_back(inputs[k].data());
                }
                const Bytes untouched = inputs[1];
                if (skipOne) out[1] = nullptr;
                form->shake256OneBlock(in.data(), lanes, out.data());
                for (unsigned k = 0; k < form->width; ++k) {
                    const Bytes head(inputs[k].begin(), inputs[k].begin() + 32);
                    if (skipOne && k == 1) EXPECT_EQ(inputs[k], untouched) << form->name << ", " << lanes << " lanes";
                    else EXPECT_EQ(head, expected[k]) << form->name << ", " << lanes << " lanes, instance " << k;
                }
            }
        }
    }
}

// Counter states against the scalar permutation: the counter in the first,
// an inner and the last lane, runs that end on and off a group edge, a
// counter that wraps past 2^64, and nothing written past the run.
TEST(KeccakParallel, EveryFormGivesTheFirstLaneOfEachCounterState) {
    constexpr uint64_t kGuard = 0xa5a5a5a5a5a5a5a5ULL;
    std::mt19937_64 random(23);
    uint64_t base[25];
    for (auto& lane : base) lane = random();
    for (const KeccakParallelForm* form : orvane::availableKeccakParallel()) {
        const unsigned width = form->width;
        for (unsigned counterLane : {0u, 4u, 24u}) {
            // The last start is 2^64 - 3, so states 0 to 2 count up to the largest value and state
            // 3 has the counter 0.
            for (uint64_t first : {uint64_t{0}, random(), ~uint64_t{0} - 2}) {
                // At width 4 these runs are 0, 1, 3, 4 and 11 states long, and 11 is two full
                // groups with three states left over.
                for (size_t count : {size_t{0}, size_t{1}, size_t{width - 1}, size_t{width}, size_t{2 * width + 3}}) {
                    // A whole group of guard words follows the run, enough to catch a last group
                    // written out in full. At width 4, a run of 11 rounded up to 12 would hit the
                    // first guard.
                    std::vector<uint64_t> out(count + width, kGuard);
                    form->firstLanesOfCounterStates(base, counterLane, first, out.data(), count);
                    for (size_t k = 0; k < count; ++k) {
                        uint64_t lanes[25];
                        std::copy(std::begin(base), std::end(base), lanes);
                        // The counter replaces the base value of its lane and is not added to it.
                        // The sum is 64-bit unsigned arithmetic, so it wraps to 0.
                        lanes[counterLane] = first + k;
                        keccakf(lanes);
                        ASSERT_EQ(out[k], lanes[0]) << form->name << " lane " << counterLane << " state " << k;
                    }
                    for (size_t k = count; k < out.size(); ++k) {
                        ASSERT_EQ(out[k], kGuard) << form->name << ": written past a run of " << count;
                    }
                }
            }
        }
    }
}

TEST(KeccakParallel, BestFormIsTheWidestTheCpuRuns) {
    const auto forms = orvane::availableKeccakParallel();
    EXPECT_EQ(forms.front(), &orvane::kKeccakPortable);
    EXPECT_EQ(&orvane::bestKeccakParallel(), forms.back()) << forms.back()->name;
    // The portable form counts once and each CPU feature adds one more. A CPU with AVX2 but no
    // AVX-512 must list two forms.
    EXPECT_EQ(forms.size(), 1u + orvane::cpuHasAvx2() + orvane::cpuHasAvx512());
}

// The batch tweakable hash must give, lane by lane, what the scalar one
// gives, for one-block inputs and for the long ones that cross block edges.
TEST(SphincsHash, BatchHashesMatchTheScalarHashAtEveryInputLength) {
    const auto seed = seedOf(vectors()["keypair_vectors"][0]["pk_seed"]);
    std::mt19937 random(3);
    for (const KeccakParallelForm* form : orvane::availableKeccakParallel()) {
        const std::string name = form->name;
        // The same bytes serve as both seeds: the batch and the scalar hash share this context, so
        // only their agreement matters here.
        const HashContext context(seed, seed, *form);
        // The public seed and the address put 64 bytes ahead of the input. 64 more still fit one
        // 136-byte block with padding, while 72 fill it exactly and push the padding into a
        // second. The last two sizes are 35 * 32 = 1120 and 67 * 32 = 2144 bytes.
        for (size_t inputBytes : {size_t{32}, size_t{64}, size_t{72}, size_t{80}, kForsTrees * kN, kWotsBytes}) {
            std::array<Bytes, kMaxWidth> inputs;
            PerLane<Address> addresses;
            std::array<HashValue, kMaxWidth> outputs;
            // Entries past the form's width stay null, since the loop below fills only the lanes
            // in use.
            PerLane<const uint8_t*> in{};
            PerLane<uint8_t*> out{};
            for (unsigned lane = 0; lane < form->width; ++lane) {
                inputs[lane].resize(inputBytes);
                for (auto& byte : inputs[lane]) byte = static_cast<uint8_t>(random());
                // Each lane gets its own layer, tree and hash number, so an address used in the
                // wrong lane changes the result.
                addresses[lane] = Address::of(lane, 1000 + lane, AddressType::WotsHash);
                addresses[lane].setHash(lane * 3);
                in[lane] = inputs[lane].data();
                out[lane] = outputs[lane].data();
            }
            thashBatch(context, addresses, in, inputBytes, out);
            for (unsigned lane = 0; lane < form->width; ++lane) {
                HashValue expected;
                thash(context, addresses[lane], inputs[lane], expected.data());
                EXPECT_EQ(outputs[lane], expected) << name << ", " << inputBytes << " bytes, lane " << lane;
            }
        }
    }
}

TEST(SphincsHash, AgreesWithThePublishedPrimitiveValues) {
    for (const auto& entry : vectors()["primitive_vectors"]) {
        if (!entry.contains("adrs")) continue;  // the WOTS+ leaves, checked below
        const std::string name = entry["name"];
        const auto publicSeed = seedOf(entry["pk_seed"]);
        const Bytes secretSeed = entry.contains("sk_seed") ? unhex(entry["sk_seed"]) : Bytes{};
        const HashContext context(publicSeed, secretSeed, orvane::bestKeccakParallel());
        const Address address = addressFromBytes(unhex(entry["adrs"]));

        Bytes input;
        if (entry.contains("in")) input = unhex(entry["in"]);
        else if (entry.contains("in_description"))
            for (size_t i = 0; i < kForsTrees * kN; ++i) input.push_back(static_cast<uint8_t>(i));  // i mod 256

        HashValue output;
        // This is a test for names that start with PRF. Those entries take no message: the result
        // depends on the address and the context's seeds.
        if (name.rfind("PRF", 0) == 0) {
            // The secret element as signing makes it: in the first lane of a batch.
            TweakedInputs batch(context);
            // Only lane 0 gets an address and only its result is read. The address must be in
            // place before the call, which leaves its output where the message was.
            batch.address(0) = address;
            batch.prfInPlace();
            std::copy_n(batch.message(0), kN, output.begin());
        } else {
            thash(context, address, input, output.data());
        }
        EXPECT_EQ(hexOf(output.data(), kN), entry["out"].get<std::string>()) << name;
    }
}

TEST(SphincsWots, LeavesOfTheTopTreeAgreeWithThePublishedValues) {
    const auto& key = vectors()["keypair_vectors"][0];
    const auto& primitives = vectors()["primitive_vectors"];
    // These are positions in the published list, so entries 5 and 6 must stay the two leaf values.
    const std::string leaf0 = primitives[5]["out"], leaf15 = primitives[6]["out"];
    for (const KeccakParallelForm* form : orvane::availableKeccakParallel()) {
        const std::string name = form->name;
        const HashContext context(seedOf(key["pk_seed"]), unhex(key["sk_seed"]), *form);
        // The batch that holds leaf 0 and the one that holds leaf 15.
        std::array<HashValue, kMaxWidth> first, last;
        PerLane<uint8_t*> firstOut{}, lastOut{};
        for (unsigned lane = 0; lane < form->width; ++lane) {
            firstOut[lane] = first[lane].data();
            lastOut[lane] = last[lane].data();
        }
        wotsLeaves(context, kLayers - 1, 0, 0, std::nullopt, firstOut);
        // Starting width leaves before the end puts leaf 15 in the last lane. At width 4 the batch
        // holds leaves 12 to 15.
        wotsLeaves(context, kLayers - 1, 0, kTreeLeaves - form->width, std::nullopt, lastOut);
        EXPECT_EQ(hexOf(first[0].data(), kN), leaf0) << name;
        EXPECT_EQ(hexOf(last[form->width - 1].data(), kN), leaf15) << name;
    }
}

TEST(SphincsWots, DigitsCarryTheChecksumOfTheMessage) {
    struct Case {
        uint8_t fill;
        std::array<uint8_t, 3> checksum;
    };
    // All-zero digits sum to 64 * 15 = 960 = 0x3c0; all-fifteen digits to 0.
    for (const Case& c : {Case{0x00, {3, 12, 0}}, Case{0xff, {0, 0, 0}}, Case{0x5a, {1, 14, 0}}}) {
        std::array<uint8_t, kN> message;
        message.fill(c.fill);
        const WotsDigits digits = wotsDigits(message.data());
        EXPECT_EQ(digits[0], c.fill >> 4);
        EXPECT_EQ(digits[1], c.fill & 15);
        EXPECT_EQ((std::array<uint8_t, 3>{digits[64], digits[65], digits[66]}), c.checksum) << int(c.fill);
    }
}

// Every intermediate of the published "abc" signature, recovered from its
// bytes: the digest split, the FORS indices and key, and each layer's leaf
// and root. A fault shows at the first value that differs.
TEST(SphincsIntermediates, RecoveredFromThePublishedSignatureLayerByLayer) {
    const auto& steps = vectors()["signature_intermediates"];
    const auto& key = vectors()["keypair_vectors"][0];
    const Bytes signature = unhex(vectors()["signature_vectors"][1]["sig"]);
    const Bytes publicKey = unhex(key["pk"]);
    const Bytes message = {'a', 'b', 'c'};
    ASSERT_EQ(signature.size(), kSignatureBytes);

    std::array<uint8_t, kDigestBytes> digest;
    // The signature starts with its randomizer, so its first bytes are the one passed to the
    // message hash.
    hashMessage(signature.data(), std::span<const uint8_t, kPublicKeyBytes>(publicKey.data(), kPublicKeyBytes),
                message, digest);
    ASSERT_EQ(hexOf(digest.data(), kDigestBytes), steps["H_msg_output_49_bytes"].get<std::string>());

    const ForsIndices indices = forsIndices(digest.data());
    EXPECT_EQ(std::vector<uint32_t>(indices.begin(), indices.end()), steps["fors_indices"].get<std::vector<uint32_t>>());

    for (const KeccakParallelForm* form : orvane::availableKeccakParallel()) {
        const std::string name = form->name;
        // Recovering values from a signature needs no secret, so the secret seed is left empty.
        const HashContext context(seedOf(key["pk_seed"]), Bytes{}, *form);
        // The tree and leaf come from the vectors and not from the digest, so the layers are
        // checked from a known start.
        uint64_t tree = steps["idx_tree"];
        uint32_t leaf = steps["idx_leaf"];
        HashValue node;
        forsPublicKeyFromSignature(context, digest.data(), tree, leaf, signature.data() + kN, node.data());
        ASSERT_EQ(hexOf(node.data(), kN), steps["fors_pk"].get<std::string>()) << name;

        // The layers follow the randomizer and the FORS part: 32 + 35 * 320 = byte 11232.
        const uint8_t* layerSignature = signature.data() + kN + kForsBytes;
        for (const auto& layer : steps["layers"]) {
            ASSERT_EQ(tree, layer["idx_tree"].get<uint64_t>());
            ASSERT_EQ(leaf, layer["idx_leaf"].get<uint32_t>());
            const uint32_t number = layer["layer"];
            HashValue wotsLeaf;
            // The leaf must be recovered before the root, because the root call below reads node
            // as the signed message and then overwrites it. That root is what the next layer
            // signs.
            wotsLeafFromSignature(context, number, tree, leaf, layerSignature, node.data(), wotsLeaf.data());
            EXPECT_EQ(hexOf(wotsLeaf.data(), kN), layer["wots_pk_compressed_leaf"].get<std::string>()) << name << number;
            xmssRootFromSignature(context, number, tree, leaf, layerSignature, node.data(), node.data());
            // A wrong root ends the test here, since every later layer would be computed from it.
            ASSERT_EQ(hexOf(node.data(), kN), layer["xmss_root"].get<std::string>()) << name << " layer " << number;
            layerSignature += kLayerBytes;
            // The low four bits of the tree index pick the leaf in the layer above and the rest is
            // the tree there: 0x2b7 gives leaf 7 in tree 0x2b. The leaf must be taken before the
            // shift drops those bits.
            leaf = static_cast<uint32_t>(tree & 15);
            tree >>= 4;
        }
    }
}

}  // namespace
