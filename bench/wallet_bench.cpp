// The wallet's costs: the two signature checks every transaction input pays
// (the ECDSA one beside the OpenSSL verifier it replaced, in a build with the
// tests, whose kit keeps it), the two signatures a spend makes, restoring a
// wallet from its mnemonic, and one wallet-file save and load (each one
// Argon2id derivation of 256 MiB).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "wallet/Wallet.h"
#include "wallet/WalletFileManager.h"
#include "bench/support/QuietOutput.h"
#ifdef ORVANE_BENCH_OPENSSL_REFERENCE
#include "testkit/OpenSslEcdsaVerifier.h"
#endif

namespace {

using orvane::bench::QuietOutput;

// A fixed phrase, shared by benchWallet and BM_RestoreFromMnemonic, so every run derives the same
// wallet and timings can be compared between runs.
const std::string kMnemonic = "legal winner thank year wave sausage worth useful legal winner thank yellow";
const std::string kSigningHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The wallet the benchmarks share, restored once on the first call and kept until the program
// ends. Callers fetch it before their timed loop, so the restore is not part of their figures.
const Wallet& benchWallet() {
    static const Wallet wallet = [] {
        QuietOutput quiet;
        Wallet restored;
        restored.loadFromMnemonic(kMnemonic);
        return restored;
    }();
    return wallet;
}

void BM_VerifyEcdsa(benchmark::State& state) {
    const Wallet& wallet = benchWallet();
    std::string signature;
    {
        // Signing happens once, ahead of the loop, so only verification is timed. The inner block
        // ends the guard's life before timing starts.
        QuietOutput quiet;
        signature = wallet.signTransaction(kSigningHash);
    }
    for (auto _ : state) {
        // DoNotOptimize makes the result count as used; without it the compiler could drop a call
        // whose value nobody reads.
        benchmark::DoNotOptimize(Wallet::verifySignature(kSigningHash, signature, wallet.getPublicKey()));
    }
    // One item per iteration, which lets the report show verifications per second beside the time.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyEcdsa);

#ifdef ORVANE_BENCH_OPENSSL_REFERENCE
// The same check through the former OpenSSL path, for the ratio in one run.
void BM_VerifyEcdsaOpenSslReference(benchmark::State& state) {
    const Wallet& wallet = benchWallet();
    std::string signature;
    {
        QuietOutput quiet;
        // Signs the same hash with the same wallet as BM_VerifyEcdsa, so the two times differ by
        // verifier and not by input.
        signature = wallet.signTransaction(kSigningHash);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            orvane::testkit::verifyEcdsaWithOpenSsl(kSigningHash, signature, wallet.getPublicKey(), std::cerr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyEcdsaOpenSslReference);
#endif

void BM_VerifySphincs(benchmark::State& state) {
    const Wallet& wallet = benchWallet();
    std::vector<uint8_t> signature;
    {
        QuietOutput quiet;
        signature = wallet.signMessagePQ(kSigningHash);
    }
    // Fetched once before the loop, so the getter is not timed here; the ECDSA benchmarks call
    // theirs in each iteration.
    const std::vector<uint8_t> key = wallet.getPQPublicKey();
    for (auto _ : state) benchmark::DoNotOptimize(Wallet::verifySignaturePQ(kSigningHash, signature, key));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySphincs)->Unit(benchmark::kMillisecond);

void BM_SignEcdsa(benchmark::State& state) {
    const Wallet& wallet = benchWallet();
    // Signing is the timed work here, so the guard must span the loop; building it once outside
    // keeps its own cost out of the iterations.
    QuietOutput quiet;
    for (auto _ : state) benchmark::DoNotOptimize(wallet.signTransaction(kSigningHash));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignEcdsa);

void BM_SignSphincs(benchmark::State& state) {
    const Wallet& wallet = benchWallet();
    for (auto _ : state) benchmark::DoNotOptimize(wallet.signMessagePQ(kSigningHash));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignSphincs)->Unit(benchmark::kMillisecond);

void BM_RestoreFromMnemonic(benchmark::State& state) {
    QuietOutput quiet;
    for (auto _ : state) {
        // A new wallet for each iteration, so its construction and destruction are timed together
        // with the restore.
        Wallet wallet;
        wallet.loadFromMnemonic(kMnemonic);
        benchmark::DoNotOptimize(wallet.getAddress());
    }
}
BENCHMARK(BM_RestoreFromMnemonic)->Unit(benchmark::kMillisecond);

void BM_WalletFileSaveAndLoad(benchmark::State& state) {
    const Wallet& wallet = benchWallet();
    // The process id in the name keeps two benchmark runs on one machine from writing to the same
    // file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("orvane-wallet-bench-" + std::to_string(::getpid()))).string();
    QuietOutput quiet;
    for (auto _ : state) {
        // The save must come first: the load reads back the file just written, with the same
        // password. Later iterations save to the same path again.
        WalletFileManager::saveToFile(wallet, "benchmark password", path);
        benchmark::DoNotOptimize(WalletFileManager::loadFromFile(path, "benchmark password"));
    }
    std::filesystem::remove(path);
}
// The count is fixed because the library would otherwise pick its own, and each iteration is slow:
// two iterations already make four key derivations.
BENCHMARK(BM_WalletFileSaveAndLoad)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
