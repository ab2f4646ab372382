/*
 * Asks a peer for one block over an already open one-shot socket and returns its raw bytes, or an
 * empty string when a step fails. The request frame goes out first; the reply is then received,
 * unpacked from LZ4 and read as a container that must hold exactly one block. Sizes announced by
 * the peer are checked before they steer the unpacking or the final cut.
 */
#include "net/OneShotRequest.h"

#include "common/ByteIO.h"
#include "net/ChainDataWire.h"
#include "net/FrameHead.h"
#include "net/NetLog.h"
#include "net/OneShotReply.h"
#include "net/OrvaneNode.h"
#include "net/PayloadUnpacking.h"
#include "net/SocketIO.h"
#include "net/WireBytes.h"

namespace orvane::net {

namespace {

// A container is a 4-byte count, a 4-byte length and the raw block, so its head alone takes 8
// bytes and the largest is 16777216 + 8 = 16777224.
constexpr uint32_t kMinBlockContainerSize = 8;
constexpr uint32_t kMaxRawBlock = 16777216;
constexpr uint32_t kMaxBlockContainerSize = kMaxRawBlock + 8;
constexpr size_t kMaxCompressedPart = 2147483647;

}  // namespace

// Setting fd_ to -1 makes a second call do nothing, so a descriptor number reused in between is
// not closed by mistake.
void OneShotSocket::close() noexcept {
    if (fd_ >= 0) owner_.closeRequestSocket(fd_);
    fd_ = -1;
}

bool writeRequestFrame(int socket, MessageType type, const std::string& payload) {
    const FrameHeadBytes head = encodeFrameHead(type, static_cast<uint32_t>(payload.size()));
    const char* bytes = reinterpret_cast<const char*>(head.data());
    // One deadline covers the head and the payload together, so time spent on an early part is
    // lost to the later ones.
    const NetTime deadline = writeDeadline(kFrameHeadSize + payload.size());
    if (sendAll(socket, bytes, 4, deadline) == -1 || sendAll(socket, bytes + 4, 1, deadline) == -1 ||
        sendAll(socket, bytes + 5, 4, deadline) == -1) {
        return false;
    }
    return payload.empty() || sendAll(socket, payload.data(), static_cast<int>(payload.size()), deadline) != -1;
}

std::string requestBlockOnSocketBefore(int socket, const std::string& peerKey, int32_t height,
                                       const NetTime& deadline) {
    const std::string index = std::to_string(height);
    if (!writeRequestFrame(socket, MessageType::GET_BLOCK_BY_INDEX, encodeBlockIndexRequest(height))) {
        netLog("[ERROR requestBlockByIndex] Failed to send GET_BLOCK_BY_INDEX for index " + index + " to " + peerKey);
        return {};
    }
    netLog("[DEBUG Network] Sent GET_BLOCK_BY_INDEX (index: " + index + ") to " + peerKey + ".");

    std::string payload;
    InboundPayloadReservation reservation;
    const int result =
        receiveExpectedReply(socket, MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4, payload, reservation, deadline);
    if (result < 1) {
        netLog("[ERROR requestBlockByIndex] Failed to receive response from " + peerKey + " for block " + index +
               ". Result: " + std::to_string(result));
        return {};
    }
    if (payload.size() < 4) {
        netLog("[ERROR requestBlockByIndex] Received block response payload too small.");
        return {};
    }
    ByteReader head(wireBytes(payload));
    const uint32_t size = head.readBE<uint32_t>("size");
    const std::string_view compressed = std::string_view(payload).substr(4);
    // The size is the peer's own claim, so it is bounded before unpacking relies on it.
    if (size < kMinBlockContainerSize || size > kMaxBlockContainerSize || compressed.size() > kMaxCompressedPart) {
        netLog("[SECURITY requestBlockByIndex] Invalid decompressed size.");
        return {};
    }
    InboundPayloadReservation unpacked;
    std::string container;
    try {
        container = unpackLz4WithinBudget(compressed, size, unpacked);
    } catch (const std::exception&) {
        netLog("[LZ4] Decompression failed for single block data from " + peerKey + ".");
        return {};
    }
    ByteReader entries(wireBytes(container));
    const uint32_t count = entries.readBE<uint32_t>("count");
    if (count != 1) {
        netLog("[ERROR requestBlockByIndex] Expected 1 block in payload, but received " + std::to_string(count) + ".");
        return {};
    }
    const uint32_t length = entries.readBE<uint32_t>("length");
    // The sum is taken in 64 bits so that it cannot wrap. With size 108, a length of 100 passes
    // and 101 is refused.
    if (length < 1 || length > kMaxRawBlock || uint64_t{8} + length > size) {
        netLog("[SECURITY requestBlockByIndex] Invalid raw block size.");
        return {};
    }
    netLog("[DEBUG Network] Successfully retrieved raw block data for index " + index + " from " + peerKey + ".");
    // The block is cut out of the container in place rather than copied.
    container.resize(uint64_t{8} + length);
    // The tail went first, while offsets still counted from the container's start; dropping the
    // head now leaves just the block.
    container.erase(0, 8);
    return container;
}

}  // namespace orvane::net
