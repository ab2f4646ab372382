// SPHINCS+-SHAKE-256f-simple key generation, signing and verification, single
// threaded, with every parallel Keccak form this CPU runs (form:0 portable,
// the highest number what the node uses here), and the permutations
// themselves. Every transaction input pays one verification.
#include <algorithm>
#include <array>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/keccak.h"
#include "crypto/keccak_parallel.h"
#include "crypto/sphincs_backend.h"

namespace {

using namespace orvane::sphincs;

// Times the signature scheme and the permutation under it, once for each Keccak form. everyForm
// registers one run per form index, and formOf turns that index back into the form inside the run.
// The constructor here prepares a key pair and a valid signature with the form being measured,
// before the timed loop starts, so each benchmark repeats just its own step on ready inputs.
struct Fixture {
    std::array<uint8_t, kSeedBytes> seed{};
    std::array<uint8_t, kPublicKeyBytes> publicKey{};
    std::array<uint8_t, kSecretKeyBytes> secretKey{};
    std::array<uint8_t, kRandomnessBytes> randomness{};
    std::vector<uint8_t> message = std::vector<uint8_t>(64, 0x5a);  // the size of a signing-hash text
    std::vector<uint8_t> signature = std::vector<uint8_t>(kSignatureBytes);

    explicit Fixture(const orvane::KeccakParallelForm& keccak) {
        for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i);
        // The keys must come first, because signing reads the secret key written here.
        keyPairFromSeedWith(keccak, seed, publicKey, secretKey);
        // The fixed-size span requires the vector to hold exactly kSignatureBytes, which its
        // initialiser ensures.
        signInto(keccak, std::span<uint8_t, kSignatureBytes>(signature), message, secretKey, randomness);
    }
};

// The argument picks a form of availableKeccakParallel(): 0 portable, then the vector forms.
const orvane::KeccakParallelForm& formOf(const benchmark::State& state) {
    // Built on the first call and kept, so the calls inside timed loops do not list the forms
    // again.
    static const auto forms = orvane::availableKeccakParallel();
    // An index past the end falls back to the last form: with three forms, 5 picks form 2.
    return *forms[std::min<size_t>(static_cast<size_t>(state.range(0)), forms.size() - 1)];
}

// Apply calls this while the benchmarks are being registered, before any of them runs; three forms
// would give form:0, form:1 and form:2.
void everyForm(benchmark::internal::Benchmark* benchmark) {
    const auto forms = orvane::availableKeccakParallel();
    benchmark->ArgName("form");
    for (size_t i = 0; i < forms.size(); ++i) benchmark->Arg(static_cast<int64_t>(i));
}

void BM_SphincsKeyPair(benchmark::State& state) {
    state.SetLabel(formOf(state).name);
    Fixture fixture(formOf(state));
    for (auto _ : state) {
        // Starts from the same seed each time and overwrites the fixture's keys.
        keyPairFromSeedWith(formOf(state), fixture.seed, fixture.publicKey, fixture.secretKey);
        benchmark::DoNotOptimize(fixture.publicKey);
    }
}

void BM_SphincsSign(benchmark::State& state) {
    state.SetLabel(formOf(state).name);
    Fixture fixture(formOf(state));
    for (auto _ : state) {
        signInto(formOf(state), std::span<uint8_t, kSignatureBytes>(fixture.signature), fixture.message,
                 fixture.secretKey, fixture.randomness);
        benchmark::DoNotOptimize(fixture.signature.data());
    }
}

void BM_SphincsVerify(benchmark::State& state) {
    state.SetLabel(formOf(state).name);
    Fixture fixture(formOf(state));
    for (auto _ : state) {
        const bool valid = verifyWith(formOf(state), fixture.signature, fixture.message, fixture.publicKey);
        if (!valid) state.SkipWithError("a valid signature was refused");
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SphincsKeyPair)->Apply(everyForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SphincsSign)->Apply(everyForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SphincsVerify)->Apply(everyForm)->Unit(benchmark::kMillisecond);

void BM_KeccakF1600(benchmark::State& state) {
    // 25 lanes of 64 bits make the 1600-bit state, which is carried from one iteration to the
    // next.
    uint64_t lanes[25] = {};
    for (auto _ : state) {
        keccakf(lanes);
        benchmark::DoNotOptimize(lanes);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeccakF1600);

void BM_KeccakF1600Parallel(benchmark::State& state) {
    orvane::KeccakParallelState lanes{};
    const auto& form = formOf(state);
    state.SetLabel(form.name);
    for (auto _ : state) {
        form.permute(lanes);
        benchmark::DoNotOptimize(lanes);
    }
    // A form of width 4 run 1000 times counts 4000 items, so the rate compares directly with
    // BM_KeccakF1600.
    state.SetItemsProcessed(form.width * state.iterations());  // items are single permutations
}
BENCHMARK(BM_KeccakF1600Parallel)->Apply(everyForm);

}  // namespace
