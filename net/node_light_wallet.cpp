// The light-wallet client: brings the chain state's light-wallet UTXO set to
// an anchor height it does not hold, trusting no single peer. Up to five
// peers, one per IP, are asked for the block at that height; a block that
// enough of them report has its whole header chain checked, and only then is
// a peer's snapshot of that block handed to the chain state, which checks it
// against the block once more. A peer that answers nonsense, throws a check
// or cannot prove its chain only loses its vote. Everything runs on the
// calling thread over one-shot sockets of its own.

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/ByteIO.h"
#include "net/ChainDataWire.h"
#include "net/InboundBudget.h"
#include "net/OneShotReply.h"
#include "net/OrvaneNode.h"
#include "net/PeerKeys.h"
#include "net/WireBytes.h"

namespace {

namespace wire = orvane::net;

constexpr int kSnapshotTimeoutSeconds = 30;
constexpr size_t kSnapshotSizeField = 4;
constexpr uint32_t kMaxSnapshotBytes = 268435456;  // 256 MiB, the snapshot format's own limit
constexpr size_t kMaxCompressedSnapshot = 2147483647;

// A one-shot socket of the node's record, closed through the node so that
// a stop never shuts down a number the kernel has handed on.
class SnapshotSocket {
public:
    SnapshotSocket(OrvaneNode& owner, int fd) noexcept : owner_(owner), fd_(fd) {}
    ~SnapshotSocket() { close(); }
    SnapshotSocket(const SnapshotSocket&) = delete;
    SnapshotSocket& operator=(const SnapshotSocket&) = delete;
    [[nodiscard]] int fd() const noexcept { return fd_; }
    void close() noexcept {
        if (fd_ >= 0) owner_.closeRequestSocket(fd_);
        fd_ = -1;
    }

private:
    OrvaneNode& owner_;
    int fd_;
};

// The snapshot bytes of a UTXO_SNAPSHOT_LZ4 payload; empty unless the raw
// size lies in 1..256 MiB, is one the compressed bytes can give (checked
// before the buffer is allocated) and is exactly what they give.
std::string decodeSnapshotPayload(const std::string& payload) {
    if (payload.size() < kSnapshotSizeField + 1) return {};
    orvane::ByteReader head(wire::wireBytes(payload));
    const uint32_t rawSize = head.readBE<uint32_t>("size");
    const std::string_view compressed = std::string_view(payload).substr(kSnapshotSizeField);
    if (rawSize < 1 || rawSize > kMaxSnapshotBytes || compressed.size() > kMaxCompressedSnapshot) return {};
    try {
        return wire::decompressLz4Exact(compressed, rawSize);
    } catch (const std::runtime_error&) {
        return {};
    }
}

}  // namespace

std::string OrvaneNode::requestUtxoSnapshot(const std::string& peerKey) {
    if (node.isBanned(keyToIp(peerKey))) return {};
    SnapshotSocket socket(*this, connectVerifiedRequestSocket(peerKey, kSnapshotTimeoutSeconds));
    if (socket.fd() == -1) return {};
    if (!sendBinaryMessage(socket.fd(), MessageType::GET_UTXO_SNAPSHOT, std::string())) return {};
    std::string payload;
    wire::InboundPayloadReservation reservation;  // given back on every way out
    const int result = wire::receiveExpectedReply(socket.fd(), MessageType::UTXO_SNAPSHOT_LZ4, payload, reservation,
                                                  wire::oneShotReplyDeadline(socket.fd()));
    socket.close();
    if (result < 1) return {};
    return decodeSnapshotPayload(payload);
}
