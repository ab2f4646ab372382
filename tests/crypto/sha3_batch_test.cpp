#include "crypto/sha3_batch.h"

#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/sha3.h"

namespace {

using Digest = std::array<uint8_t, 32>;

Digest sha3Of(const std::vector<uint8_t>& message) {
    Digest digest;
    EXPECT_EQ(sha3_HashBuffer(256, 0, message.data(), static_cast<uint32_t>(message.size()), digest.data(), 32), 0);
    return digest;
}

// Every length a single block holds, including the two where the padding's
// first and last bytes share one byte (135) or a lane (128 to 135), on every
// form with a full and a partial group; the group's messages all differ in
// length so that a mix-up of instances shows.
TEST(Sha3Batch, EveryFormMatchesTheStreamingHashAtEveryLength) {
    std::mt19937 random(17);
    for (const orvane::KeccakParallelForm* form : orvane::availableKeccakParallel()) {
        for (size_t first = 0; first <= orvane::kSha3_256OneBlockMax; ++first) {
            for (unsigned count : {form->width, 1u, form->width - 1}) {
                std::vector<std::vector<uint8_t>> messages(count);
                std::vector<std::span<const uint8_t>> views;
                for (unsigned k = 0; k < count; ++k) {
                    messages[k].resize((first + 37 * k) % (orvane::kSha3_256OneBlockMax + 1));
                    for (auto& byte : messages[k]) byte = static_cast<uint8_t>(random());
                    views.emplace_back(messages[k]);
                }
                std::vector<Digest> digests(count);
                orvane::sha3_256OneBlock(*form, views.data(), count, digests.data());
                for (unsigned k = 0; k < count; ++k) {
                    EXPECT_EQ(digests[k], sha3Of(messages[k]))
                        << form->name << ", length " << messages[k].size() << ", instance " << k << " of " << count;
                }
            }
        }
    }
}

}  // namespace
