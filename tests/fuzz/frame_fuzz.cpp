// The frame head and the frame reader on hostile bytes. The first byte
// chooses the connection's state (handshake done or not, one-shot socket or
// not); the rest arrives on a socket whose far end then closes, and frames
// are read until the reader stops. The reader refuses by its return value and
// never throws. Each frame it returns must have passed the type gate and the
// payload cap, the frames re-encoded must be the bytes that arrived, and no
// payload byte may stay reserved in the inbound budget once the frames are
// let go. A head must encode back to its bytes whenever it carries the magic.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "net/FrameHead.h"
#include "net/FrameReader.h"
#include "net/InboundBudget.h"

using orvane::fuzz::check;
namespace wire = orvane::net;

namespace {

// Both ends of a local stream socket, closed with the object.
class SocketPair {
public:
    SocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) orvane::fuzz::fail("socketpair");
    }
    ~SocketPair() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // Sends what the socket takes without waiting, then closes the sending
    // side; returns the bytes sent.
    [[nodiscard]] std::string_view sendAndClose(std::string_view bytes) const {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fds_[1], bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(fds_[1], SHUT_WR);
        return bytes.substr(0, sent);
    }
    [[nodiscard]] int reader() const noexcept { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
};

void checkHead(std::string_view bytes) {
    if (bytes.size() < kFrameHeadSize) return;
    std::array<uint8_t, kFrameHeadSize> raw{};
    std::copy_n(bytes.begin(), kFrameHeadSize, raw.begin());
    const FrameHead head = decodeFrameHead(raw);
    if (head.magic != kFrameMagic) return;
    check(encodeFrameHead(static_cast<MessageType>(head.type), head.payloadLength) == raw,
          "a frame head encodes to other bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    orvane::fuzz::silenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool verified = (data[0] & 1) != 0;
    const bool allowLarge = (data[0] & 2) != 0;
    const std::string_view stream = orvane::fuzz::asText(data + 1, size - 1);
    checkHead(stream);

    const uint64_t reservedBefore = wire::inboundPayloadReserved();
    const SocketPair sockets;
    const std::string_view sent = sockets.sendAndClose(stream);
    std::string frames;
    {
        wire::InboundPayloadReservation reservation("192.0.2.1");
        MessageType type{};
        std::string payload;
        while (wire::receiveFullMessage(sockets.reader(), type, payload, reservation, verified, allowLarge) == 1) {
            check(gateMessageType(static_cast<uint8_t>(type), verified) == TypeGate::Accepted,
                  "a frame of a refused type was returned");
            check(payload.size() <= payloadCap(type, verified, allowLarge), "a payload above its cap was returned");
            const FrameHeadBytes head = encodeFrameHead(type, static_cast<uint32_t>(payload.size()));
            frames.append(reinterpret_cast<const char*>(head.data()), head.size());
            frames += payload;
        }
    }
    check(sent.substr(0, frames.size()) == frames, "the frames read are not the bytes that arrived");
    check(wire::inboundPayloadReserved() == reservedBefore, "payload bytes stayed reserved after the frames");
    return 0;
}
