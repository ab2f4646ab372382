// The payloads full nodes exchange about the chain, on hostile bytes; the
// first byte picks the decoder: the tip info, the tip report with its
// ChainGuard checkpoint, INV / GET_DATA, the two block requests, a peer
// list, and a block container (as it comes out of its LZ4 wrapping). Each
// refuses with an empty result, the container with std::runtime_error, and
// the checkpoint check throws nothing for bytes. What decodes must encode
// back to the very bytes it came from; a peer list may hand the address book
// only addresses it keeps.
#include <stdexcept>
#include <string>

#include "consensus/AI_Neural_Link.h"
#include "consensus/ChainGuardState.h"
#include "fuzz/FuzzSupport.h"
#include "net/AddressClass.h"
#include "net/ChainDataWire.h"
#include "net/PeerKeys.h"
#include "net/PeerStore.h"

using orvane::fuzz::check;
namespace wire = orvane::net;

namespace {

void tipInfo(std::string_view payload) {
    int height = 0;
    std::string hash;
    if (!wire::parseLatestBlockInfo(std::string(payload), height, hash)) return;
    check(wire::serializeLatestBlockInfo(height, hash) == payload, "a tip info encodes to other bytes");
}

void tipReport(std::string_view payload) {
    const wire::TipReport report = wire::splitTipReport(std::string(payload));
    if (!report.checkpoint) {
        check(report.info == payload, "a report without a checkpoint lost bytes");
        return;
    }
    check(wire::appendCheckpoint(report.info, *report.checkpoint) == payload, "a tip report joins to other bytes");
    (void)ChainGuardV1::wellFormedCheckpointHeight(*report.checkpoint, ChainGuardNeural::profileHash());
}

void inventory(std::string_view payload) {
    if (const auto hash = wire::parseInventory(payload)) {
        check(wire::encodeInventory(*hash) == payload, "an announcement encodes to other bytes");
    }
}

void blockRange(std::string_view payload) {
    const auto request = wire::parseBlockRangeRequest(payload);
    if (!request) return;
    const std::string encoded = request->count ? wire::encodeBlockRangeRequest(request->start, *request->count)
                                               : wire::encodeBlockIndexRequest(request->start);
    check(encoded == payload, "a block range request encodes to other bytes");
    const int32_t served = wire::servedBatchCount(request->count, 64);
    check(served >= 1 && served <= wire::kMaxBatchBlocks, "a batch outside 1..256 blocks would be served");
}

void blockIndex(std::string_view payload) {
    if (const auto height = wire::parseBlockIndexRequest(payload)) {
        check(wire::encodeBlockIndexRequest(*height) == payload, "a block request encodes to other bytes");
    }
}

void peerList(std::string_view payload) {
    const std::vector<std::string> pieces = wire::peerListPieces(payload);
    check(pieces.size() <= wire::kMaxPeerListPieces, "more pieces than the limit");
    for (const std::string& piece : pieces) {
        check(!piece.empty() && piece.find('|') == std::string::npos, "a piece holds a separator or nothing");
        const std::optional<std::string> address = canonicalAddress(keyToIp(piece));
        if (!address) continue;
        check(canonicalAddress(*address) == address, "a canonical address is not canonical");
        check(PeerStore::isValidPeerAddress(*address), "the book would drop an address the list handed it");
    }
}

void blockContainer(std::string_view payload) {
    std::vector<std::string> blocks;
    try {
        blocks = wire::decodeBlockContainer(payload);
    } catch (const std::runtime_error&) {
        return;
    }
    wire::BlockContainerBuilder builder;
    for (const std::string& block : blocks) check(builder.append(block), "the builder refuses a decoded entry");
    check(builder.finish() == payload, "a container encodes to other bytes");
}

constexpr void (*kDecoders[])(std::string_view) = {tipInfo,    tipReport, inventory,     blockRange,
                                                     blockIndex, peerList,  blockContainer};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto [decoder, payload] = orvane::fuzz::select(data, size, std::size(kDecoders));
    if (decoder < std::size(kDecoders)) kDecoders[decoder](payload);
    return 0;
}
