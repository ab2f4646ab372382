#include "net/io/FrameReader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <new>

#include "net/wire/FrameHead.h"
#include "net/io/SocketIO.h"
#include "net/logging/PeerLog.h"

namespace orvane::net {

namespace {

using std::chrono::seconds;

constexpr seconds kVerifiedFrameDeadline{300};
constexpr seconds kHandshakeFrameDeadline{15};
// A payload must bring this many bytes (or its rest) within each stall limit:
// about 100 kbit/s, far below what the frame deadline asks of a large frame,
// far above a trickle that only keeps a reservation alive.
constexpr seconds kPayloadStallLimit{20};
constexpr uint64_t kPayloadProgressBytes = 262144;
// A payload holds its room in the budget for no longer than its length at
// this rate (4 Mbit/s) and a grace for a slow start, whatever it brings in
// between: a trickle that meets the stall rule cannot hold a large frame's
// room for minutes, and a frame of a few KiB is read in seconds or dropped.
constexpr uint64_t kMinimumPayloadBytesPerSecond = 524288;
constexpr seconds kPayloadGrace{20};

std::string lowerHex32(uint32_t value) {
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%x", value);
    return text.data();
}

void logRefusal(BudgetAnswer answer, const InboundPayloadReservation& reservation) {
    if (answer == BudgetAnswer::ShareExhausted) {
        logServedPeerLine(PeerLine::Invalid, "[SECURITY receiveFullMessage] Inbound payload share of " +
                                                 reservation.ip() + " exhausted. Closing connection.");
    } else if (answer == BudgetAnswer::GroupShareExhausted) {
        logServedPeerLine(PeerLine::Invalid, "[SECURITY receiveFullMessage] Inbound payload share of network group " +
                                                 reservation.group() + " exhausted. Closing connection.");
    } else {
        logServedPeerLine(PeerLine::Invalid,
                          "[SECURITY receiveFullMessage] Global inbound payload budget exhausted. Closing connection.");
    }
}

void logShortPayload(uint32_t length, int result) {
    logServedPeerLine(PeerLine::Invalid, "[ERROR receiveFullMessage] Payload size mismatch. Expected: " +
                                             std::to_string(length) + ", got: " + std::to_string(result));
}

// Reads the payload straight into `payload`, whose room is taken once and
// filled step by step: the budget is reserved one step ahead of the bytes
// that arrived, and only the pages of those bytes are ever touched, so a peer
// that announces a large frame and stalls holds one step of budget and
// memory. The payload must keep arriving at a modest rate: a trickle that
// would hold its reservation for minutes is dropped.
int readPayload(int socket, std::string& payload, uint32_t length, InboundPayloadReservation& reservation,
                const NetTime& deadline) {
    try {
        payload.reserve(length);
    } catch (const std::bad_alloc&) {
        logServedPeerLine(PeerLine::Invalid, "[SECURITY receiveFullMessage] Cannot allocate payload.");
        return -1;
    }
    ReceiveProgress progress;
    progress.stallLimit = kPayloadStallLimit;
    progress.progressBytes = kPayloadProgressBytes;
    for (uint32_t got = 0; got < length;) {
        const uint32_t step = std::min(kPayloadReadStep, length - got);
        const BudgetAnswer answer = reservation.reserve(step);
        if (answer != BudgetAnswer::Fits) {
            logRefusal(answer, reservation);
            return -1;
        }
        payload.resize(got + step);  // within the room taken above
        const int result =
            receiveAllContinued(socket, payload.data() + got, static_cast<int>(step), deadline, progress);
        if (result != static_cast<int>(step)) {
            logShortPayload(length, result);
            return -1;
        }
        got += step;
    }
    return 1;
}

}  // namespace

int receiveFullMessage(int socket, MessageType& type, std::string& payload, InboundPayloadReservation& reservation,
                       bool verified, bool allowLarge) {
    return receiveFullMessageBefore(socket, type, payload, reservation, verified, allowLarge, NetTime::max());
}

int receiveFullMessageBefore(int socket, MessageType& type, std::string& payload,
                             InboundPayloadReservation& reservation, bool verified, bool allowLarge,
                             const NetTime& notAfter) {
    reservation.release();
    // A large payload of an earlier frame is not kept alive outside the budget.
    if (payload.capacity() > kPayloadReadStep) std::string().swap(payload);
    payload.clear();
    const NetTime deadline =
        std::min(notAfter, netSteadyNow() + (verified ? kVerifiedFrameDeadline : kHandshakeFrameDeadline));

    std::array<uint8_t, 4> word{};
    int result = receiveAll(socket, reinterpret_cast<char*>(word.data()), 4, deadline);
    if (result == -2) return -2;
    if (result != 4) {
        logServedPeerLine(PeerLine::Invalid, "[ERROR receiveFullMessage] Failed to receive magic bytes.");
        return result;
    }
    const uint32_t magic = decodeFrameWord(word);
    if (magic != kFrameMagic) {
        logServedPeerLine(PeerLine::Invalid, "[ERROR receiveFullMessage] Invalid magic bytes. Got: " +
                                                 lowerHex32(magic) + ", expected: " + lowerHex32(kFrameMagic));
        return -1;
    }

    uint8_t typeByte = 0;
    result = receiveAll(socket, reinterpret_cast<char*>(&typeByte), 1, deadline);
    if (result != 1) {
        logServedPeerLine(PeerLine::Invalid, "[ERROR receiveFullMessage] Failed to receive message type.");
        return result;
    }
    type = static_cast<MessageType>(typeByte);
    switch (gateMessageType(typeByte, verified)) {
        case TypeGate::Accepted:
            break;
        case TypeGate::Unsupported:
            logServedPeerLine(PeerLine::Invalid, "[SECURITY receiveFullMessage] Unsupported message type " +
                                                     std::to_string(typeByte) + ". Closing connection.");
            return -1;
        case TypeGate::NotYetVerified:
            logServedPeerLine(
                PeerLine::Invalid,
                "[SECURITY receiveFullMessage] Non-handshake message before peer verification. Closing connection.");
            return -1;
    }

    result = receiveAll(socket, reinterpret_cast<char*>(word.data()), 4, deadline);
    if (result != 4) {
        logServedPeerLine(PeerLine::Invalid, "[ERROR receiveFullMessage] Failed to receive payload size.");
        return result;
    }
    const uint32_t length = decodeFrameWord(word);
    const uint32_t cap = payloadCap(type, verified, allowLarge);
    if (length > cap) {
        logServedPeerLine(PeerLine::Invalid, "[SECURITY receiveFullMessage] Payload too large (" +
                                                 std::to_string(length) + " > " + std::to_string(cap) +
                                                 " bytes) for message type " + std::to_string(typeByte) +
                                                 ". Possible DOS attempt.");
        return -1;
    }
    if (length == 0) return 1;
    // The whole frame must fit now; its bytes are then taken as they arrive.
    if (const BudgetAnswer answer = reservation.wouldFit(length); answer != BudgetAnswer::Fits) {
        logRefusal(answer, reservation);
        return -1;
    }
    const NetTime payloadDeadline =
        std::min(deadline, netSteadyNow() + kPayloadGrace + seconds(length / kMinimumPayloadBytesPerSecond));
    result = readPayload(socket, payload, length, reservation, payloadDeadline);
    if (result != 1) payload.clear();
    return result;
}

}  // namespace orvane::net
