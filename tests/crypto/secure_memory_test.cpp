// Every fixed-size secret buffer relies on WipedArray's destructor; these tests
// run it on storage the test owns, so a destructor that stopped wiping (or wiped
// only part of the buffer) leaves the secret visible and fails.
#include <algorithm>
#include <array>
#include <cstdint>
#include <new>

#include <gtest/gtest.h>

#include "crypto/secure_memory.h"

namespace {

template <size_t Size>
void expectDestructorWipes() {
    alignas(orvane::WipedArray<Size>) std::array<unsigned char, sizeof(orvane::WipedArray<Size>)> storage{};
    auto* secret = new (storage.data()) orvane::WipedArray<Size>();
    std::fill(secret->bytes.begin(), secret->bytes.end(), uint8_t{0xA5});
    ASSERT_TRUE(std::all_of(storage.begin(), storage.end(), [](unsigned char b) { return b == 0xA5; }));

    secret->~WipedArray();

    EXPECT_TRUE(std::all_of(storage.begin(), storage.end(), [](unsigned char b) { return b == 0; }))
        << "a " << Size << "-byte secret survived its destructor";
}

TEST(WipedArray, DestructorLeavesEveryByteOfItsStorageZero) {
    expectDestructorWipes<1>();
    expectDestructorWipes<32>();
    expectDestructorWipes<64>();
    expectDestructorWipes<97>();
}

TEST(SecureWipe, EmptiesAByteVectorAfterOverwritingIt) {
    std::vector<uint8_t> secret(48, 0x5A);
    const uint8_t* const storage = secret.data();
    orvane::secureWipe(secret);
    EXPECT_TRUE(secret.empty());
    // clear() keeps the allocation, so the old bytes are still ours to read.
    EXPECT_TRUE(std::all_of(storage, storage + 48, [](uint8_t b) { return b == 0; }));
}

}  // namespace
