// The Node constructor, the whole start-up, on a stored chain of 2,000
// coinbase-only blocks above genesis, in three forms:
//   markers: both audit markers name the tip, so the start skips the two
//            replays (a restart with an unchanged tip);
//   roots:   the UTXO-root marker is cleared, so the start replays the
//            chain against every stored state root;
//   full:    both markers are cleared, so the start also runs the full
//            consensus audit of every block.
// The timed part is the constructor; the shut-down and the clearing of the
// markers are left out.
//
// The chain is mined under the test kit's proof-of-work seam, which stands
// in for the low-memory PoWOrV verification the full audit runs on every
// block: add 2,000 times pow_verify_bench's time per verification at the
// base bits for the full audit on the real verifier.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "chain/Node.h"
#include "chain/store/StoreKeys.h"
#include "support/StderrCapture.h"
#include "support/test_data.h"
#include "testkit/ChainBuilder.h"

namespace {

using orvane::testkit::ChainBuilder;

constexpr int kChainLength = 2000;

enum class Audits : int64_t { None = 0, Roots = 1, Full = 2 };

// Clears the markers that make the start run the audits asked for.
bool clearMarkers(const std::string& path, Audits audits) {
    if (audits == Audits::None) return true;
    std::string error;
    const std::unique_ptr<ChainStore> store = openLevelDbStore(path, error);
    if (!store) return false;
    StoreBatch batch;
    batch.remove(LDB_KEY_VALIDATED_UTXO_REPLAY_TIP);
    if (audits == Audits::Full) batch.remove(LDB_KEY_VALIDATED_POWORV_TIP);
    return store->write(batch, true).ok;
}

void BM_Startup(benchmark::State& state) {
    const Audits audits = static_cast<Audits>(state.range(0));
    const orvane::test::TemporaryHome home;
    const std::string path = (home.path() / "orvane").string();
    const orvane::test::StderrCapture quiet;

    // The chain enters the store through block acceptance, as a synced node's does.
    ChainBuilder chain;
    chain.addBlocks(kChainLength);
    {
        Node node(path, Node::CHAINGUARD_DISABLED);
        for (const Block& block : chain.blocks()) {
            if (!node.addBlock(block)) {
                state.SkipWithError("the chain was not accepted");
                return;
            }
        }
    }

    for (auto _ : state) {
        state.PauseTiming();
        if (!clearMarkers(path, audits)) {
            state.SkipWithError("the audit markers could not be cleared");
            break;
        }
        state.ResumeTiming();
        auto node = std::make_unique<Node>(path, Node::CHAINGUARD_DISABLED);
        state.PauseTiming();
        const bool atTip = node->latestBlock.hash == chain.tip().hash;
        node.reset();
        state.ResumeTiming();
        if (!atTip) {
            state.SkipWithError("the start did not restore the stored tip");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * (kChainLength + 1));
}

BENCHMARK(BM_Startup)
    ->ArgName("audits")
    ->Arg(static_cast<int64_t>(Audits::None))
    ->Arg(static_cast<int64_t>(Audits::Roots))
    ->Arg(static_cast<int64_t>(Audits::Full))
    ->Unit(benchmark::kMillisecond);

}  // namespace
