// Computes the chain's identity values once and prints them as the literals
// of consensus/ChainIdentity.h: the two ChainGuard digests from their texts,
// the genesis nonce (the lowest nonce from 0 upward whose PoWOrV hash meets
// the genesis bits, searched on all cores with the low-memory verifier),
// the genesis hash and the expected consensus hash.
//
//   genesis_identity [--threads N] [--commitment HEX64]   search and print
//   genesis_identity --verify                             check the built-in values
//
// Any change to an encoding, hash or text that feeds the identity changes
// the genesis hash; --verify says so in a second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chain/startup/Genesis.h"
#include "consensus/ChainGuardRules.h"
#include "consensus/ChainGuardState.h"
#include "pow/poworv.h"

namespace {

struct Options {
    bool verify = false;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::string commitment{ChainIdentity::GENESIS_POW_COMMITMENT};
};

bool meetsTarget(const PoWOrV::Hash32& hash, const std::string& targetHex) {
    return PoWOrV::hashToHex(hash) <= targetHex;  // equal-length lowercase hex
}

// The lowest nonce whose hash meets the target. Threads claim chunks in
// increasing order and stop claiming once a hit lies below the next chunk,
// so every chunk below the final answer has been searched in full.
uint64_t searchLowestNonce(const std::vector<uint8_t>& header, uint32_t bits, unsigned threadCount) {
    constexpr uint64_t kChunk = 4096;
    const std::string target = Block::bitsToTarget(bits);
    std::atomic<uint64_t> nextChunk{0};
    std::atomic<uint64_t> best{std::numeric_limits<uint64_t>::max()};
    std::atomic<uint64_t> hashes{0};
    const auto start = std::chrono::steady_clock::now();

    auto worker = [&] {
        for (;;) {
            const uint64_t first = nextChunk.fetch_add(1) * kChunk;
            if (first >= best.load()) return;
            for (uint64_t nonce = first; nonce < first + kChunk; ++nonce) {
                if (meetsTarget(PoWOrV::verifyHashLowMemory(header, bits, nonce), target)) {
                    uint64_t seen = best.load();
                    while (nonce < seen && !best.compare_exchange_weak(seen, nonce)) {
                    }
                    break;
                }
            }
            hashes.fetch_add(kChunk);
        }
    };
    // The reporter sleeps on a condition variable, so the end of the search
    // wakes it at once instead of after the rest of its 30 s.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;  // guarded by doneMutex
    std::thread reporter([&] {
        std::unique_lock lock(doneMutex);
        while (!doneChanged.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) {
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::cerr << "[genesis] " << hashes.load() << " hashes, " << static_cast<uint64_t>(hashes.load() / seconds)
                      << " H/s" << std::endl;
        }
    });
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threadCount; ++i) workers.emplace_back(worker);
    for (auto& thread : workers) thread.join();
    {
        const std::lock_guard lock(doneMutex);
        done = true;
    }
    doneChanged.notify_all();
    reporter.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cerr << "[genesis] search took " << seconds << " s over about " << hashes.load() << " hashes" << std::endl;
    return best.load();
}

std::string consensusHashFor(uint64_t nonce, const std::string& hash, const std::string& commitment) {
    return PoWOrV::sha3Hex(Block::buildConsensusCommitment(ChainIdentity::GENESIS_TIMESTAMP, nonce, hash, commitment));
}

bool chainGuardDigestsMatch(const std::string& rules, const std::string& initial) {
    bool ok = true;
    if (rules != ChainIdentity::AI_RULES) {
        std::cerr << "AI_RULES differs from the rules text: built in " << ChainIdentity::AI_RULES << ", computed " << rules
                  << "\n";
        ok = false;
    }
    if (initial != ChainIdentity::AI_INITIAL_STATE) {
        std::cerr << "AI_INITIAL_STATE differs from the initial state: built in " << ChainIdentity::AI_INITIAL_STATE
                  << ", computed " << initial << "\n";
        ok = false;
    }
    return ok;
}

int verifyBuiltIn(const std::string& rules, const std::string& initial) {
    bool ok = chainGuardDigestsMatch(rules, initial);
    const Block genesis = Genesis::buildAlphaBlock();
    const PoWOrV::Hash32 hash = PoWOrV::verifyHashLowMemory(genesis.buildPowHeader(), genesis.bits, genesis.nonce);
    if (PoWOrV::hashToHex(hash) != ChainIdentity::GENESIS_HASH) {
        std::cerr << "GENESIS_HASH differs: built in " << ChainIdentity::GENESIS_HASH << ", computed "
                  << PoWOrV::hashToHex(hash) << "\n";
        ok = false;
    }
    if (!meetsTarget(hash, Block::bitsToTarget(genesis.bits))) {
        std::cerr << "The genesis hash does not meet the genesis bits\n";
        ok = false;
    }
    const std::string consensus = Block::calculateConsensusHash();
    if (consensus != ChainIdentity::EXPECTED_CONSENSUS_HASH) {
        std::cerr << "EXPECTED_CONSENSUS_HASH differs: built in " << ChainIdentity::EXPECTED_CONSENSUS_HASH
                  << ", computed " << consensus << "\n";
        ok = false;
    }
    std::cout << (ok ? "identity OK" : "identity MISMATCH") << std::endl;
    return ok ? 0 : 1;
}

int searchAndPrint(const Options& options, const std::string& rules, const std::string& initial) {
    if (!chainGuardDigestsMatch(rules, initial)) {
        std::cerr << "Build the two ChainGuard digests in first: the genesis coinbase carries them.\n";
        return 1;
    }
    Block genesis = Genesis::buildAlphaBlock();
    genesis.poworvCommitment = options.commitment;
    const uint64_t nonce = searchLowestNonce(genesis.buildPowHeader(), genesis.bits, options.threads);
    const std::string hash = PoWOrV::hashToHex(PoWOrV::verifyHashLowMemory(genesis.buildPowHeader(), genesis.bits, nonce));

    std::cout << "inline constexpr std::string_view GENESIS_POW_COMMITMENT = \"" << options.commitment << "\";\n"
              << "inline constexpr std::string_view AI_RULES = \"" << rules << "\";\n"
              << "inline constexpr std::string_view AI_INITIAL_STATE = \"" << initial << "\";\n"
              << "inline constexpr uint64_t GENESIS_NONCE = " << nonce << ";\n"
              << "inline constexpr std::string_view GENESIS_HASH = \"" << hash << "\";\n"
              << "inline constexpr std::string_view EXPECTED_CONSENSUS_HASH = \""
              << consensusHashFor(nonce, hash, options.commitment) << "\";\n";
    return 0;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--verify") {
            options.verify = true;
        } else if (argument == "--threads" && i + 1 < argc) {
            options.threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (argument == "--commitment" && i + 1 < argc) {
            options.commitment = argv[++i];
            const bool canonical = options.commitment.size() == 64 &&
                                   std::all_of(options.commitment.begin(), options.commitment.end(), [](char c) {
                                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                                   });
            if (!canonical) {
                std::cerr << "--commitment takes 64 lowercase hex characters\n";
                return false;
            }
        } else {
            std::cerr << "usage: genesis_identity [--verify] [--threads N] [--commitment HEX64]\n";
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) return 2;
    const std::string rules = PoWOrV::sha3Hex(ChainGuardV1::rulesText());
    const std::string initial = PoWOrV::sha3Hex(ChainGuardV1::initialCommitmentBytes());
    return options.verify ? verifyBuiltIn(rules, initial) : searchAndPrint(options, rules, initial);
}
