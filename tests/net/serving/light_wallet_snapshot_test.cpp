// The snapshot download from a scripted peer on the node's port: only a
// frame whose announced raw size lies in 1..256 MiB and is exactly what its
// LZ4 data gives is taken; every other answer, and a banned peer, gives an
// empty result, and the payload budget is given back each time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "chain/Node.h"
#include "net/io/InboundBudget.h"
#include "net/OrvaneNode.h"
#include "support/StderrCapture.h"
#include "support/light_wallet_node.h"
#include "support/scripted_peers.h"
#include "support/serving_fixture.h"

// The largest single allocation since it was last reset: a size the
// compressed bytes cannot give must be refused before its buffer exists.
std::atomic<size_t> largestAllocation{0};

void* operator new(std::size_t size) {
    size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
// The compiler cannot see that the replaced new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace {

using orvane::test::LightWalletNode;
using orvane::test::PeerAnswers;
using orvane::test::ScriptedPeerSet;
namespace wire = orvane::net;

TEST(LightWalletSnapshot, TakesOnlyASnapshotOfExactlyTheAnnouncedSize) {
    const std::string snapshot = orvane::test::tipSnapshot(orvane::test::sharedChain(4));
    const auto size = static_cast<uint32_t>(snapshot.size());
    const auto word = [](uint32_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    };
    struct Case {
        const char* name;
        std::optional<std::string> payload;  // nullopt: the peer closes
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"the snapshot", orvane::test::snapshotAnswer(snapshot), true},
        {"raw size 0", orvane::test::snapshotAnswer(snapshot, 0), false},
        {"raw size 268435457", orvane::test::snapshotAnswer(snapshot, 268435457), false},
        {"raw size 268435456 from a few bytes", orvane::test::snapshotAnswer(snapshot, 268435456), false},
        {"data shorter than announced", orvane::test::snapshotAnswer(snapshot, size + 1), false},
        {"data longer than announced", orvane::test::snapshotAnswer(snapshot, size - 1), false},
        {"the size word alone", word(size), false},
        {"not LZ4", word(size) + std::string(40, '\xff'), false},
        {"no answer", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeerSet peers(1);
        PeerAnswers answers;
        answers.snapshot = [payload = c.payload] { return payload; };
        peers.serve(0, answers);
        LightWalletNode node(peers.port(), {orvane::test::sharedChain(0).tip()});

        std::string received;
        {
            const orvane::test::StderrCapture quiet;
            largestAllocation = 0;
            received = node.net->requestUtxoSnapshot(ScriptedPeerSet::ip(0) + ":41000");
        }
        EXPECT_LT(largestAllocation.load(), size_t{1} << 24) << "no buffer of the announced size";
        EXPECT_EQ(received, c.accepted ? snapshot : std::string());
        EXPECT_EQ(peers.peer(0).asked(MessageType::GET_UTXO_SNAPSHOT), 1u);
        EXPECT_TRUE(peers.peer(0).requests().at(0).payload.empty()) << "the request carries no payload";
        EXPECT_EQ(wire::inboundPayloadReserved(), 0u);
    }
}

TEST(LightWalletSnapshot, NeverDialsABannedIp) {
    ScriptedPeerSet peers(1);
    peers.serve(0, orvane::test::honestPeer(orvane::test::sharedChain(4)));
    LightWalletNode node(peers.port(), {orvane::test::sharedChain(0).tip()});
    {
        const orvane::test::StderrCapture quiet;
        node.chain->banIp(ScriptedPeerSet::ip(0), BanSeverity::MEDIUM, "test");
        EXPECT_EQ(node.net->requestUtxoSnapshot(ScriptedPeerSet::ip(0) + ":41000"), "");
    }
    EXPECT_EQ(peers.peer(0).connections(), 0);
}

}  // namespace
