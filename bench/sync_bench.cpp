// Block download between two network nodes in one process over loopback:
// the receiving node dials the serving one and takes its chain through tip
// reports and block batches (GET_BLOCKS_FROM_INDEX, BLOCKS_DATA_LZ4), each
// block judged by the chain state. Timed from the dial until the receiver's
// tip is the server's; blocks/s and MB/s count the blocks taken and their
// raw bytes. Two chains: 2,000 coinbase-only blocks taken from nothing, and
// 200 blocks of 20 signed transactions each, taken by a node that already
// holds the blocks that mature and split the coins they spend; the signed
// chain again with the receiver's check pool held to seven workers (a
// worker per core less one on an eight-core machine), to one, and to none
// (every id and signature checked on the validating thread).
//
// The download is paced by the receiver's token bucket for the server's
// address (100 tokens, 10 a second; a batch costs 1 plus its size in MiB):
// the signed chain's 1 MB blocks come through at about 10 MiB/s however
// fast they are judged, and a batch answer that finds the bucket empty is
// dropped, so its rows say little about the checks. BM_ImportSignedBatches
// times what the receiver does with the same batches, each handed to it
// as its connection thread would hand it on: unpacked, decoded, checked
// and connected, with the check pool held to seven workers, one and none.
//
// The chains are mined under the test kit's proof-of-work seam, which stands
// in for the one low-memory PoWOrV verification of each block. BM_RealVerifier
// times that verification on the same headers: add its time per block to the
// sync's for a download on the real verifier.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/support/QuietOutput.h"
#include "chain/Node.h"
#include "chain/SignatureCheckPool.h"
#include "common/ByteIO.h"
#include "net/wire/ChainDataWire.h"
#include "pow/poworv.h"
#include "support/node_pair.h"
#include "testkit/ChainBuilder.h"
#include "testkit/CoinSplits.h"
#include "testkit/SignedTransactions.h"

namespace {

using orvane::bench::QuietOutput;
using orvane::test::NodePair;
using orvane::testkit::ChainBuilder;

constexpr int kCoinbaseBlocks = 2000;
constexpr int kSignedBlocks = 200;
constexpr int kTransactionsPerBlock = 20;
constexpr int kCoinsPerSplit = 100;
constexpr int64_t kFee = 2000000;
constexpr auto kSyncLimit = std::chrono::minutes(10);

// A chain the server holds and the part of it the receiver starts with.
struct SyncChain {
    ChainBuilder chain;
    int32_t receiverHas = 0;  // blocks the receiver holds before the dial (genesis first)
};

const SyncChain& coinbaseChain() {
    static const SyncChain made = [] {
        SyncChain chain;
        chain.chain.addBlocks(kCoinbaseBlocks);
        return chain;
    }();
    return made;
}

// Matured coinbases split into change coins of identity 0, then kSignedBlocks
// blocks of kTransactionsPerBlock one-input spends of those coins.
const SyncChain& signedChain() {
    static const SyncChain made = [] {
        const std::string owner = orvane::testkit::addressOf(0);
        SyncChain built{ChainBuilder({.minerAddress = owner, .spacing = Block::TARGET_BLOCK_TIME_SECONDS, .tag = ""}),
                        0};
        ChainBuilder& chain = built.chain;
        constexpr int splits = kSignedBlocks * kTransactionsPerBlock / kCoinsPerSplit;
        chain.addBlocks(Block::COINBASE_MATURITY + splits);
        std::vector<Transaction> splitTransactions;
        // Signed one after another: each split's coin is known only from the chain.
        for (int32_t h = 1; h <= splits; ++h) {
            splitTransactions.push_back(orvane::testkit::splitCoinbase(chain, h, kCoinsPerSplit, kFee));
        }
        chain.addBlockSpending(splitTransactions);
        built.receiverHas = chain.height() + 1;

        const std::vector<orvane::testkit::SpendPlan> plans =
            orvane::testkit::oneCoinSpends(chain, splitTransactions, kSignedBlocks * kTransactionsPerBlock, kFee);
        // Some 4,000 SPHINCS+ signatures, spread over every core.
        const std::vector<Transaction> spends = orvane::testkit::signSpends(plans);
        for (int block = 0; block < kSignedBlocks; ++block) {
            const auto first = spends.begin() + block * kTransactionsPerBlock;
            chain.addBlockSpending(std::vector<Transaction>(first, first + kTransactionsPerBlock));
        }
        return built;
    }();
    return made;
}

std::string tipHash(Node& chain) {
    const std::lock_guard lock(chain.chainMutex);
    return chain.latestBlock.hash;
}

// range(0): 0 for the coinbase-only chain, 1 for the signed one. range(1):
// the receiver's check pool, -1 as built (a worker per core less one), else
// held to that many workers. The validating thread makes every check no
// worker has started, so with 0 it makes them all, one after another.
void BM_SyncBetweenTwoNodes(benchmark::State& state) {
    std::signal(SIGPIPE, SIG_IGN);  // a node writing to a connection that just ended
    const QuietOutput quiet;
    const SyncChain& sync = state.range(0) == 0 ? coinbaseChain() : signedChain();
    const std::vector<Block>& blocks = sync.chain.blocks();
    const std::vector<Block> start(blocks.begin(), blocks.begin() + sync.receiverHas);
    uint64_t rawBytes = 0;
    for (size_t i = static_cast<size_t>(sync.receiverHas); i < blocks.size(); ++i) {
        rawBytes += blocks[i].toRawData().size();
    }
    const int64_t taken = static_cast<int64_t>(blocks.size()) - sync.receiverHas;

    for (auto _ : state) {
        std::string whyNot;
        const std::unique_ptr<NodePair> pair = NodePair::start(start, blocks, whyNot);
        if (!pair) {
            state.SkipWithError(whyNot.c_str());
            break;
        }
        if (state.range(1) >= 0) {
            pair->chain(0).signatureCheckPool = std::make_unique<SignatureCheckPool>(static_cast<unsigned>(state.range(1)));
        }
        const auto begin = std::chrono::steady_clock::now();
        if (!pair->dial(0, 1) ||
            !NodePair::eventually([&] { return tipHash(pair->chain(0)) == sync.chain.tip().hash; }, kSyncLimit)) {
            state.SkipWithError("the receiving node did not reach the server's tip");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    state.counters["blocks"] = static_cast<double>(taken);
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(taken * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(rawBytes) * static_cast<double>(state.iterations()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SyncBetweenTwoNodes)
    ->ArgNames({"signed", "check_workers"})
    ->Args({0, -1})
    ->Args({1, -1})
    ->Args({1, 7})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

constexpr int kBlocksPerBatch = 16;  // about the 16 MiB a batch is sized for, at 1 MB a block

// The signed chain's blocks past the receiver's start, in BLOCKS_DATA_LZ4
// payloads of kBlocksPerBatch blocks, as the server would send them.
std::vector<std::string> signedBatchPayloads() {
    const SyncChain& sync = signedChain();
    const std::vector<Block>& blocks = sync.chain.blocks();
    std::vector<std::string> payloads;
    for (size_t first = static_cast<size_t>(sync.receiverHas); first < blocks.size(); first += kBlocksPerBatch) {
        const size_t end = std::min(first + kBlocksPerBatch, blocks.size());
        orvane::ByteWriter container;
        container.writeBE<uint32_t>(static_cast<uint32_t>(end - first));
        for (size_t i = first; i < end; ++i) {
            const std::string raw = blocks[i].toRawData();
            container.writeBE<uint32_t>(static_cast<uint32_t>(raw.size()));
            container.writeString(raw);
        }
        const std::vector<uint8_t>& bytes = container.bytes();
        const std::string_view packed(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        payloads.push_back(*orvane::net::wrapContainer(packed));
    }
    return payloads;
}

// range(0): the receiver's check pool held to that many workers. Timed from
// the first batch handed over until the last one has been imported.
void BM_ImportSignedBatches(benchmark::State& state) {
    const QuietOutput quiet;
    const SyncChain& sync = signedChain();
    const std::vector<Block>& blocks = sync.chain.blocks();
    const std::vector<Block> start(blocks.begin(), blocks.begin() + sync.receiverHas);
    static const std::vector<std::string> payloads = signedBatchPayloads();
    for (auto _ : state) {
        // The pair's second node is never dialled: it only names the sender,
        // and the batches come straight from the payloads.
        std::string whyNot;
        const std::unique_ptr<NodePair> pair = NodePair::start(start, start, whyNot);
        if (!pair) {
            state.SkipWithError(whyNot.c_str());
            break;
        }
        pair->chain(0).signatureCheckPool = std::make_unique<SignatureCheckPool>(static_cast<unsigned>(state.range(0)));
        const std::string server = pair->dialledKey(1);
        const auto begin = std::chrono::steady_clock::now();
        for (const std::string& payload : payloads) pair->net(0).handleBlocksDataLz4(-1, server, payload);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        if (tipHash(pair->chain(0)) != sync.chain.tip().hash) {
            state.SkipWithError("the receiving node did not connect every block of the batches");
            break;
        }
    }
    const int64_t taken = static_cast<int64_t>(blocks.size()) - sync.receiverHas;
    state.counters["blocks"] = static_cast<double>(taken);
    state.counters["blocks/s"] =
        benchmark::Counter(static_cast<double>(taken * state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ImportSignedBatches)
    ->ArgName("check_workers")
    ->Arg(7)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The real low-memory verification of one block header of each chain, the
// one step of a block's judgement that the seam replaces.
void BM_RealVerifier(benchmark::State& state) {
    const SyncChain& sync = state.range(0) == 0 ? coinbaseChain() : signedChain();
    const std::vector<Block>& blocks = sync.chain.blocks();
    size_t next = static_cast<size_t>(std::max(sync.receiverHas, 1));
    for (auto _ : state) {
        const Block& block = blocks[next];
        benchmark::DoNotOptimize(PoWOrV::detail::lowMemoryHash(block.buildPowHeader(), block.bits, block.nonce));
        next = next + 1 < blocks.size() ? next + 1 : static_cast<size_t>(std::max(sync.receiverHas, 1));
    }
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RealVerifier)->ArgName("signed")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
