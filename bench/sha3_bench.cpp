// SHA3-256 over 40 bytes (the size of the proof-of-work walk's hashes):
// the node's own routine against OpenSSL's EVP with a reused context.
#include <array>
#include <memory>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "crypto/sha3.h"
#include "pow/sha3_digest.h"

namespace {

// Times SHA3-256 on one short message through three call paths, then finalHashSHA3 alone on a long
// buffer for throughput. The short runs start from the same bytes, i * 7 + 1 cut to 8 bits: the
// last, for i = 39, is 274 and is stored as 18. Each then writes the first digest byte back into
// the message, so every hash needs the one before it.
std::array<uint8_t, 40> messageOf40Bytes() {
    std::array<uint8_t, 40> message{};
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 7 + 1);
    return message;
}

void BM_Sha3_256_40Bytes_Own(benchmark::State& state) {
    auto message = messageOf40Bytes();
    for (auto _ : state) {
        // The context is made and initialised inside the timed loop, so its set-up counts as part
        // of each hash.
        Sha3Context context;
        sha3_Init256(&context);
        sha3_Update(&context, message.data(), message.size());
        const uint8_t* digest = sha3_Finalize(&context);
        message[0] = digest[0];  // chain the calls so none can be skipped
        benchmark::DoNotOptimize(message);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha3_256_40Bytes_Own);

void BM_Sha3_256_40Bytes_FinalHashSHA3(benchmark::State& state) {
    auto message = messageOf40Bytes();
    for (auto _ : state) {
        const auto digest = PoWOrV::finalHashSHA3(std::span<const uint8_t>(message));
        message[0] = digest[0];
        benchmark::DoNotOptimize(message);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha3_256_40Bytes_FinalHashSHA3);

void BM_Sha3_256_40Bytes_OpenSSL(benchmark::State& state) {
    auto message = messageOf40Bytes();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const EVP_MD* sha3 = EVP_sha3_256();
    unsigned char digest[32];
    unsigned int digestLength = 0;
    for (auto _ : state) {
        // Finalising ends a digest, so the reused context must be initialised again before each
        // message.
        EVP_DigestInit_ex(context.get(), sha3, nullptr);
        EVP_DigestUpdate(context.get(), message.data(), message.size());
        EVP_DigestFinal_ex(context.get(), digest, &digestLength);
        message[0] = digest[0];
        benchmark::DoNotOptimize(message);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sha3_256_40Bytes_OpenSSL);

void BM_Sha3_256_Throughput_Own(benchmark::State& state) {
    std::vector<uint8_t> message(static_cast<size_t>(state.range(0)), 0x5a);
    for (auto _ : state) {
        benchmark::DoNotOptimize(PoWOrV::finalHashSHA3(message));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 65536 bytes are 481 full 136-byte blocks and 120 bytes over, so with the padded last block one
// hash takes 482 permutations.
BENCHMARK(BM_Sha3_256_Throughput_Own)->Arg(1 << 16);

}  // namespace
