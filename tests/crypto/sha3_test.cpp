/*
 * Tests the SHA-3 code at two levels. The hash functions are compared with known answers, fed in
 * pieces of several sizes and in one call, and their flags, refusals and output length are pinned.
 * Below them, the permutation is run beside a plain table-driven version, which helps tell a fault
 * in the rounds from one in padding or buffering.
 */
#include "crypto/sha3.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/keccak.h"
#include "support/test_data.h"

namespace {

using orvane::test::unhex;

struct KnownAnswer {
    std::string label;
    std::vector<uint8_t> input;
    std::vector<uint8_t> digest;
};

// Brings both vector groups into one form. The length check uses EXPECT because ASSERT needs a
// function that returns void.
std::vector<KnownAnswer> sha3KnownAnswers() {
    const auto vectors = orvane::test::readJson("sha3.json");
    std::vector<KnownAnswer> answers;
    for (const auto& entry : vectors["sha3_256_published"]) {
        std::vector<uint8_t> input;
        if (entry.contains("input_hex")) input = unhex(entry["input_hex"]);
        else input.assign(entry["input_len"].get<size_t>(), 'a');  // the million-"a" message
        EXPECT_EQ(input.size(), entry["input_len"].get<size_t>());
        answers.push_back({entry["message"], input, unhex(entry["sha3_256"])});
    }
    for (const auto& entry : vectors["computed_i_mod_251"]) {
        const size_t length = entry["input_len"];
        answers.push_back({"i mod 251, " + std::to_string(length) + " bytes", orvane::test::mod251Bytes(length),
                           unhex(entry["sha3_256"])});
    }
    return answers;
}

// The flags are set after init and before any data. A pieceLength of 0 would loop forever on
// non-empty input, and empty input goes straight to finalize. The 32 bytes are copied out while
// the context still exists.
std::vector<uint8_t> hashInPieces(const std::vector<uint8_t>& input, size_t pieceLength, unsigned flags = 0) {
    Sha3Context context;
    sha3_Init256(&context);
    sha3_SetFlags(&context, flags);
    for (size_t offset = 0; offset < input.size(); offset += pieceLength) {
        const size_t length = std::min(pieceLength, input.size() - offset);
        sha3_Update(&context, input.data() + offset, length);
    }
    const uint8_t* state = sha3_Finalize(&context);
    return {state, state + 32};
}

TEST(Sha3, AgreesWithKnownAnswersWhateverTheSplitOfTheInput) {
    const auto answers = sha3KnownAnswers();
    ASSERT_GE(answers.size(), 18u);
    for (const auto& answer : answers) {
        // 7, 8 and 9 straddle the 8-byte lane, and 136 is the block size, 200 - 2 * 32. The size
        // plus one feeds everything in one update and stays above zero for empty input.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{136}, answer.input.size() + 1}) {
            if (piece == 1 && answer.input.size() > 5000) continue;  // the million bytes once whole is enough
            EXPECT_EQ(hashInPieces(answer.input, piece), answer.digest) << answer.label << ", pieces of " << piece;
        }
        std::vector<uint8_t> oneShot(32);
        ASSERT_EQ(sha3_HashBuffer(256, 0, answer.input.data(), static_cast<uint32_t>(answer.input.size()),
                                  oneShot.data(), 32),
                  0);
        EXPECT_EQ(oneShot, answer.digest) << answer.label;
    }
}

TEST(Sha3, KeccakFlagSelectsTheOriginalPadding) {
    const std::vector<uint8_t> abc = {'a', 'b', 'c'};
    // Original Keccak pads with 0x01 where SHA-3 uses 0x06, so even the empty message has another
    // digest.
    EXPECT_EQ(hashInPieces({}, 1, 1), unhex("c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"));
    EXPECT_EQ(hashInPieces(abc, 2, 1), unhex("4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"));

    Sha3Context context;
    sha3_Init256(&context);
    EXPECT_EQ(sha3_SetFlags(&context, 3), 1u) << "only bit 0 is kept";
    EXPECT_EQ(sha3_SetFlags(&context, 2), 0u);
}

TEST(Sha3, RefusesBadParameters) {
    Sha3Context context;
    // The fill gives the refused init a known pattern to preserve, which is checked just below.
    std::memset(&context, 0xab, sizeof(context));
    EXPECT_EQ(sha3_Init(&context, 224), 1);
    EXPECT_EQ(context.capacityLanes, 0xababababu) << "a refused init leaves the context untouched";
    for (unsigned bits : {256u, 384u, 512u}) {
        EXPECT_EQ(sha3_Init(&context, bits), 0);
        // The capacity is twice the digest size, counted in 64-bit lanes: 256 bits give 8, 384
        // give 12 and 512 give 16.
        EXPECT_EQ(context.capacityLanes, 2 * bits / 64);
        EXPECT_EQ(context.laneIndex, 0u);
    }

    uint8_t output[64];
    EXPECT_EQ(sha3_HashBuffer(256, 2, "", 0, output, 32), 1);
    EXPECT_EQ(sha3_HashBuffer(224, 0, "", 0, output, 32), 1);

    // The marker bytes show how far the call writes when the buffer is larger than the digest.
    std::memset(output, 0xee, sizeof(output));
    ASSERT_EQ(sha3_HashBuffer(256, 0, "", 0, output, 64), 0);
    EXPECT_EQ(std::vector<uint8_t>(output, output + 32),
              unhex("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"));
    for (int i = 32; i < 64; ++i) EXPECT_EQ(output[i], 0xee) << "only the digest size is copied";
}

TEST(Sha3, WiderDigestsFollowTheSameSponge) {
    // SHA3-512("abc") from the FIPS 202 example set.
    uint8_t output[64];
    ASSERT_EQ(sha3_HashBuffer(512, 0, "abc", 3, output, 64), 0);
    EXPECT_EQ(std::vector<uint8_t>(output, output + 64),
              unhex("b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
                    "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"));
}

// The textbook round loop over the tables, to pin the unrolled permutation.
void referenceKeccakf(uint64_t state[25]) {
    for (int round = 0; round < 24; ++round) {
        uint64_t columns[5];
        for (int x = 0; x < 5; ++x) {
            // Theta: the parity of each column, taken before any lane changes, since every lane is
            // then mixed with two of these.
            columns[x] = state[x] ^ state[x + 5] ^ state[x + 10] ^ state[x + 15] ^ state[x + 20];
        }
        for (int x = 0; x < 5; ++x) {
            const uint64_t next = columns[(x + 1) % 5];
            const uint64_t d = columns[(x + 4) % 5] ^ ((next << 1) | (next >> 63));
            for (int y = 0; y < 25; y += 5) state[y + x] ^= d;
        }
        // Rho and pi together: each lane moves rotated to the next place in one cycle of 24, with
        // the displaced value carried on. Lane 0 is not in the cycle; it neither moves nor
        // rotates.
        uint64_t carried = state[1];
        for (int i = 0; i < 24; ++i) {
            const unsigned lane = orvane::keccakf_piln[i];
            const unsigned shift = orvane::keccakf_rotc[i];
            const uint64_t saved = state[lane];
            state[lane] = (carried << shift) | (carried >> (64 - shift));
            carried = saved;
        }
        for (int y = 0; y < 25; y += 5) {
            uint64_t row[5];
            // Chi reads three lanes of the old row for each result, so the row is copied before it
            // is overwritten.
            for (int x = 0; x < 5; ++x) row[x] = state[y + x];
            for (int x = 0; x < 5; ++x) state[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        state[0] ^= orvane::keccakf_rndc[round];
    }
}

TEST(Keccak, UnrolledPermutationMatchesTheTableDrivenRounds) {
    uint64_t fast[25];
    uint64_t reference[25];
    // The lanes all differ, so a swapped pair would show.
    for (int i = 0; i < 25; ++i) fast[i] = reference[i] = 0x9e3779b97f4a7c15ULL * (i + 1);
    // Each pass starts from the previous output, which tries the rounds on well-mixed states too.
    for (int iteration = 0; iteration < 8; ++iteration) {
        keccakf(fast);
        referenceKeccakf(reference);
        for (int i = 0; i < 25; ++i) ASSERT_EQ(fast[i], reference[i]) << "lane " << i << ", iteration " << iteration;
    }
}

}  // namespace
