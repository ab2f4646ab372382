// The 9-byte head that opens every frame (magic "ORVA", type byte, payload
// length, all big-endian) and the reader's judgement of a head: which types
// pass the handshake gate and how long a payload each may announce. Pure
// functions of bytes; the socket loops live in FrameReader and SocketIO.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/wire/MessageType.h"

namespace orvane::net {

inline constexpr uint32_t kFrameMagic = 0x4F525641;  // "ORVA"
inline constexpr size_t kFrameMagicSize = 4;
inline constexpr size_t kFrameHeadSize = 9;  // magic, type, length

using FrameHeadBytes = std::array<uint8_t, kFrameHeadSize>;

// The head of a frame carrying `payloadLength` bytes of `type`.
[[nodiscard]] FrameHeadBytes encodeFrameHead(MessageType type, uint32_t payloadLength) noexcept;

// The magic, the type byte and the length of a head, unchecked.
struct FrameHead {
    uint32_t magic = 0;
    uint8_t type = 0;
    uint32_t payloadLength = 0;
};
[[nodiscard]] FrameHead decodeFrameHead(std::span<const uint8_t, kFrameHeadSize> bytes) noexcept;

// A 4-byte big-endian field of the head (the magic or the length).
[[nodiscard]] uint32_t decodeFrameWord(std::span<const uint8_t, 4> bytes) noexcept;

enum class TypeGate {
    Accepted,
    Unsupported,      // not a protocol type at all
    NotYetVerified,   // a protocol type that may only follow the handshake
};

// Whether a type byte may be read on a connection in this handshake state.
[[nodiscard]] TypeGate gateMessageType(uint8_t type, bool verified) noexcept;

// The largest payload a type that passed the gate may announce: the
// handshake cap before verification, else the connection or one-shot cap.
[[nodiscard]] uint32_t payloadCap(MessageType type, bool verified, bool allowLarge) noexcept;

}  // namespace orvane::net
