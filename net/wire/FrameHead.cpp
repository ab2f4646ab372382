/*
 * Writes and reads the frame head at fixed offsets: magic at 0, type at 4, length at 5. Decoding
 * judges nothing, so the magic test is left to the caller, and gateMessageType takes the raw type
 * byte before payloadCap takes it as a MessageType.
 */
#include "net/wire/FrameHead.h"

#include "crypto/endian.h"

namespace orvane::net {

FrameHeadBytes encodeFrameHead(MessageType type, uint32_t payloadLength) noexcept {
    FrameHeadBytes head{};
    orvane::endian::storeBE(head.data(), kFrameMagic);
    head[4] = toByte(type);
    orvane::endian::storeBE(head.data() + 5, payloadLength);
    return head;
}

FrameHead decodeFrameHead(std::span<const uint8_t, kFrameHeadSize> bytes) noexcept {
    return {orvane::endian::loadBE<uint32_t>(bytes.data()), bytes[4],
            orvane::endian::loadBE<uint32_t>(bytes.data() + 5)};
}

uint32_t decodeFrameWord(std::span<const uint8_t, 4> bytes) noexcept {
    return orvane::endian::loadBE<uint32_t>(bytes.data());
}

TypeGate gateMessageType(uint8_t type, bool verified) noexcept {
    // Tested first, so an unknown byte is Unsupported in either handshake state.
    if (!isKnownMessageType(type)) return TypeGate::Unsupported;
    if (!verified && type != toByte(MessageType::HELLO) && type != toByte(MessageType::HELLO_ACK)) {
        return TypeGate::NotYetVerified;
    }
    return TypeGate::Accepted;
}

uint32_t payloadCap(MessageType type, bool verified, bool allowLarge) noexcept {
    const bool handshake = type == MessageType::HELLO || type == MessageType::HELLO_ACK;
    // Before verification allowLarge has no effect, and a type outside the handshake gets no
    // payload room.
    if (!verified) return handshake ? kHandshakeFrameCap : 0;
    const auto caps = messageTypeCaps(toByte(type));
    if (!caps) return 0;
    return allowLarge ? caps->oneShot : caps->connection;
}

}  // namespace orvane::net
