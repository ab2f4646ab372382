/*
 * Wraps one call of the frame reader so that its outcome, including the reserved bytes, is
 * recorded before the reservation ends, and makes payloads to send.
 */
#include "frame_reading.h"

#include <gtest/gtest.h>

#include "net/FrameReader.h"

namespace orvane::test {

FrameRead readFrameFrom(int fd, bool verified, bool allowLarge, const std::string& ip) {
    FrameRead read;
    MessageType type{};
    orvane::net::InboundPayloadReservation reservation(ip);
    testing::internal::CaptureStderr();
    read.result = orvane::net::receiveFullMessage(fd, type, read.payload, reservation, verified, allowLarge);
    read.log = testing::internal::GetCapturedStderr();
    read.type = static_cast<uint8_t>(type);
    read.reservedBytes = reservation.bytes();
    return read;
}

std::string patternPayload(size_t length) {
    std::string payload(length, '\0');
    // The product alone repeats every 256 bytes; the shifted part changes every 512, so byte 0 is
    // 0 but byte 512 is 1.
    for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(((i * 131) ^ (i >> 9)) & 0xFF);
    return payload;
}

}  // namespace orvane::test
