// How much heap a peer's payloads cost the node: a frame read, a payload
// unpacked, a snapshot answer refused. This program replaces the global
// operator new with one that counts the bytes held by the thread under
// measure (the one that reads, unpacks or refreshes; the scripted peers and
// senders run on threads of their own), so that every check is a count of
// bytes, not a time.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chain/utxo/UtxoRoot.h"
#include "chain/utxo/UtxoSnapshot.h"
#include "crypto/hex.h"
#include "net/wire/ChainDataWire.h"
#include "net/io/FrameReader.h"
#include "net/io/InboundBudget.h"
#include "net/OrvaneNode.h"
#include "net/io/PayloadUnpacking.h"
#include "support/StderrCapture.h"
#include "support/counting_heap.h"
#include "support/light_wallet_node.h"
#include "support/loopback.h"
#include "support/net_node_fixture.h"
#include "support/raw_peer.h"
#include "support/scripted_peers.h"
#include "support/serving_fixture.h"

namespace {

using orvane::test::stderrOf;
using orvane::test::heap::peakHeapOf;
using orvane::net::InboundPayloadReservation;
using orvane::net::inboundPayloadReserved;

constexpr int64_t kMiB = 1048576;


TEST(PayloadMemory, AFrameIsReadIntoOneBufferOfItsLength) {
    const uint32_t length = 40 * kMiB;  // the largest block batch
    const std::string frame = orvane::test::frameBytes(12, std::string(length, 'b'));
    orvane::test::LoopbackPair pair = orvane::test::makeLoopbackPair();
    std::thread peer([&] { orvane::test::RawPeer(pair.far.fd()).send(frame); });
    MessageType type{};
    std::string payload;
    InboundPayloadReservation reservation("127.0.0.1");
    int result = 0;
    const int64_t peak = peakHeapOf([&] {
        result = orvane::net::receiveFullMessage(pair.near.fd(), type, payload, reservation, true, false);
    });
    peer.join();
    ASSERT_EQ(result, 1);
    EXPECT_EQ(payload.size(), length);
    EXPECT_LE(peak, length + length / 20) << "peak heap " << peak << " for a frame of " << length;
    RecordProperty("frame_peak_heap_ratio", std::to_string(static_cast<double>(peak) / length));
}

TEST(PayloadMemory, AnUnpackedBufferTakesItsRoomInTheBudgetFirst) {
    const uint32_t size = 32 * kMiB;
    const std::string compressed = *orvane::net::compressLz4(std::string(size, '\0'));
    {
        InboundPayloadReservation unpacked("192.0.2.1");
        std::string raw;
        const int64_t peak = peakHeapOf([&] { raw = orvane::net::unpackLz4WithinBudget(compressed, size, unpacked); });
        EXPECT_EQ(raw.size(), size);
        EXPECT_EQ(unpacked.bytes(), size);
        EXPECT_LE(peak, size + size / 20);
        RecordProperty("unpack_peak_heap_ratio", std::to_string(static_cast<double>(peak) / size));
    }
    InboundPayloadReservation others;
    ASSERT_TRUE(others.tryAdd(orvane::net::kLargePayloadLimit - size + 1));
    InboundPayloadReservation unpacked("192.0.2.1");
    const int64_t peak = peakHeapOf([&] {
        EXPECT_THROW((void)orvane::net::unpackLz4WithinBudget(compressed, size, unpacked), std::runtime_error);
    });
    EXPECT_EQ(unpacked.bytes(), 0u);
    EXPECT_LT(peak, kMiB);
}

using HandlerMemoryTest = orvane::test::NetNodeTest;

TEST_F(HandlerMemoryTest, ABatchTheBudgetCannotUnpackCostsNoRoomForItsContainer) {
    // A 32 MiB container of zeros, which LZ4 packs into a few hundred KiB.
    const uint32_t size = 32 * kMiB;
    const std::string payload =
        orvane::net::prefixRawSize(size, *orvane::net::compressLz4(std::string(size, '\0')));
    struct Case {
        const char* name;
        uint64_t heldByOthers;  // by other peers' frames
        uint64_t heldBySender;  // by the sender's IP
    };
    const Case cases[] = {
        {"the room of large buffers is nearly full", orvane::net::kLargePayloadLimit - 16 * kMiB, 0},
        {"the sender's IP holds most of its share", 0, orvane::net::kInboundSharePerIp - 16 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InboundPayloadReservation others;
        ASSERT_TRUE(others.tryAdd(c.heldByOthers));
        InboundPayloadReservation sender("192.0.2.9");
        ASSERT_TRUE(sender.tryAdd(c.heldBySender));
        std::string log;
        const int64_t peak =
            peakHeapOf([&] { log = stderrOf([&] { net->handleBlocksDataLz4(-1, "192.0.2.9:9999", payload); }); });
        EXPECT_NE(log.find("[LZ4] Decompression failed from 192.0.2.9:9999\n"), std::string::npos) << log;
        EXPECT_LT(peak, 2 * kMiB) << "the container was allocated outside the budget";
        EXPECT_EQ(inboundPayloadReserved(), c.heldByOthers + c.heldBySender);
    }
}

// ---- A snapshot answer with a root its entries do not give ---------------------------------------

constexpr int kAnchorHeight = 4;

// The snapshot a lying peer sends for chain A's tip: the tip's height, hash
// and state root over `entries` outputs of its own.
std::string forgedTipSnapshot(size_t entries) {
    std::mt19937 rng(11);
    UTXOSet set;
    while (set.size() < entries) {
        std::vector<uint8_t> txid(32);
        for (uint8_t& byte : txid) byte = static_cast<uint8_t>(rng());
        set.emplace(UTXOPointer{orvane::hex::encodeLower(txid), 0},
                    UTXOInfo{1000, std::string(40, 'f'), static_cast<int32_t>(rng() % kAnchorHeight), false, false});
    }
    const Block& tip = orvane::test::sharedChain(kAnchorHeight).tip();
    return UtxoSnapshot::encode(kAnchorHeight, tip.hash, tip.stateRoot, set);
}

TEST(PayloadMemory, ASnapshotAnswerIsRefusedAtAboutTwiceItsBytes) {
    const std::string forged = forgedTipSnapshot(60000);
    const std::string answer = orvane::test::snapshotAnswer(forged);
    orvane::test::ScriptedPeerSet peers(1);
    orvane::test::PeerAnswers liar = orvane::test::honestPeer(orvane::test::sharedChain(kAnchorHeight));
    liar.snapshot = [&answer]() -> std::optional<std::string> { return answer; };
    peers.serve(0, liar);
    orvane::test::LightWalletNode node(peers.port(), {orvane::test::sharedChain(kAnchorHeight).blocks().front()});
    node.connect(orvane::test::ScriptedPeerSet::ip(0), 41000);

    bool installed = true;
    std::vector<std::string> lines;
    const int64_t peak = peakHeapOf([&] {
        const orvane::test::StderrCapture capture;
        installed = node.net->refreshLightWalletState(kAnchorHeight);
        lines = capture.lines();
    });
    EXPECT_FALSE(installed);
    const std::string refusal = "[LIGHT WALLET] Rejected malformed or unauthenticated UTXO snapshot.";
    EXPECT_NE(std::find(lines.begin(), lines.end(), refusal), lines.end()) << ::testing::PrintToString(lines);
    const int64_t raw = static_cast<int64_t>(forged.size());
    EXPECT_LE(peak, 2 * raw + kMiB) << "peak heap " << peak << " for a snapshot of " << raw << " bytes ("
                                    << answer.size() << " compressed)";
    RecordProperty("refused_snapshot_peak_heap_ratio", std::to_string(static_cast<double>(peak) / raw));
}

}  // namespace
