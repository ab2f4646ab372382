/*
 * Reads one frame from a socket in wire order: four magic bytes, one type byte, a four-byte
 * length, then the payload. Each header field is checked before the next is read, so a refused
 * type or length costs no payload memory. Payload bytes are added to the caller's reservation
 * before their buffer is sized, and stay reserved after the return. A complete frame gives 1.
 */
#include "net/FrameReader.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <new>
#include <vector>

#include "net/FrameHead.h"
#include "net/NetLog.h"
#include "net/SocketIO.h"

namespace orvane::net {

namespace {

using std::chrono::seconds;

constexpr seconds kVerifiedFrameDeadline{300};
constexpr seconds kHandshakeFrameDeadline{15};

// Nine chars hold the longest result, eight hex digits and the terminator; leading zeros are
// dropped, so 255 gives "ff".
std::string lowerHex32(uint32_t value) {
    std::array<char, 9> text{};
    std::snprintf(text.data(), text.size(), "%x", value);
    return text.data();
}

// Turns a failed allocation into false, so that a length chosen by a peer ends the read instead of
// throwing std::bad_alloc at the caller.
template <typename Buffer>
bool sizeBuffer(Buffer& buffer, size_t length) {
    try {
        buffer.resize(length);
        return true;
    } catch (const std::bad_alloc&) {
        netLog("[SECURITY receiveFullMessage] Cannot allocate payload.");
        return false;
    }
}

void logBudgetExhausted() {
    netLog("[SECURITY receiveFullMessage] Global inbound payload budget exhausted. Closing connection.");
}

void logShortPayload(uint32_t length, int result) {
    netLog("[ERROR receiveFullMessage] Payload size mismatch. Expected: " + std::to_string(length) +
           ", got: " + std::to_string(result));
}

// The payload of a frame larger than one step, read step by step so that a
// peer that announces a large frame and stalls holds at most one step of
// budget and memory; assembled into `payload` once every byte has arrived.
int readSteppedPayload(int socket, std::string& payload, uint32_t length, InboundPayloadReservation& reservation,
                       const NetTime& deadline) {
    std::vector<std::vector<char>> pieces;
    // Two and a half steps give 2 + 1 = 3 places, enough for the short last piece without
    // regrowing the list.
    pieces.reserve(length / kPayloadReadStep + 1);
    ReceiveProgress progress;
    for (uint32_t got = 0; got < length;) {
        const uint32_t step = std::min(kPayloadReadStep, length - got);
        // Budget before memory: a refused step allocates nothing. Steps already added stay in the
        // reservation until its owner releases it.
        if (!reservation.tryAdd(step)) {
            logBudgetExhausted();
            return -1;
        }
        std::vector<char>& piece = pieces.emplace_back();
        if (!sizeBuffer(piece, step)) return -1;
        const int result = receiveAllContinued(socket, piece.data(), static_cast<int>(step), deadline, progress);
        if (result != static_cast<int>(step)) {
            logShortPayload(length, result);
            return -1;
        }
        got += step;
    }
    if (!sizeBuffer(payload, length)) return -1;
    char* target = payload.data();
    for (std::vector<char>& piece : pieces) {
        target = std::copy(piece.begin(), piece.end(), target);
        // Swapping with an empty vector frees the piece's storage at once; clear() would keep its
        // capacity until the function returns.
        std::vector<char>().swap(piece);
    }
    return 1;
}

}  // namespace

int receiveFullMessage(int socket, MessageType& type, std::string& payload, InboundPayloadReservation& reservation,
                       bool verified, bool allowLarge) {
    // The latest time point never wins the std::min, which leaves just the 300 or 15 second frame
    // limit.
    return receiveFullMessageBefore(socket, type, payload, reservation, verified, allowLarge, NetTime::max());
}

int receiveFullMessageBefore(int socket, MessageType& type, std::string& payload,
                             InboundPayloadReservation& reservation, bool verified, bool allowLarge,
                             const NetTime& notAfter) {
    // Must come before anything is added: the reservation may still hold the previous frame's
    // bytes, so the caller has to be done with that payload.
    reservation.release();
    // A large payload of an earlier frame is not kept alive outside the budget.
    if (payload.capacity() > kPayloadReadStep) std::string().swap(payload);
    payload.clear();
    // Fixed once and passed to every read of the frame, so header bytes that trickle in do not
    // move it. With notAfter 10 seconds away, a verified peer gets 10 seconds, not 300.
    const NetTime deadline =
        std::min(notAfter, netSteadyNow() + (verified ? kVerifiedFrameDeadline : kHandshakeFrameDeadline));

    std::array<uint8_t, 4> word{};
    int result = receiveAll(socket, reinterpret_cast<char*>(word.data()), 4, deadline);
    // Passed on without a log line only here; after the magic bytes the same result is logged as a
    // failure.
    if (result == -2) return -2;
    if (result != 4) {
        netLog("[ERROR receiveFullMessage] Failed to receive magic bytes.");
        return result;
    }
    const uint32_t magic = decodeFrameWord(word);
    if (magic != kFrameMagic) {
        netLog("[ERROR receiveFullMessage] Invalid magic bytes. Got: " + lowerHex32(magic) + ", expected: " +
               lowerHex32(kFrameMagic));
        return -1;
    }

    uint8_t typeByte = 0;
    result = receiveAll(socket, reinterpret_cast<char*>(&typeByte), 1, deadline);
    if (result != 1) {
        netLog("[ERROR receiveFullMessage] Failed to receive message type.");
        return result;
    }
    // Stored before the gate, so the caller sees the type even when the frame is refused.
    type = static_cast<MessageType>(typeByte);
    switch (gateMessageType(typeByte, verified)) {
        case TypeGate::Accepted:
            break;
        case TypeGate::Unsupported:
            netLog("[SECURITY receiveFullMessage] Unsupported message type " + std::to_string(typeByte) +
                   ". Closing connection.");
            return -1;
        case TypeGate::NotYetVerified:
            netLog("[SECURITY receiveFullMessage] Non-handshake message before peer verification. Closing connection.");
            return -1;
    }

    result = receiveAll(socket, reinterpret_cast<char*>(word.data()), 4, deadline);
    if (result != 4) {
        netLog("[ERROR receiveFullMessage] Failed to receive payload size.");
        return result;
    }
    const uint32_t length = decodeFrameWord(word);
    const uint32_t cap = payloadCap(type, verified, allowLarge);
    // A length equal to the cap is accepted; one byte more is refused before any budget or memory
    // is used.
    if (length > cap) {
        netLog("[SECURITY receiveFullMessage] Payload too large (" + std::to_string(length) + " > " +
               std::to_string(cap) + " bytes) for message type " + std::to_string(typeByte) +
               ". Possible DOS attempt.");
        return -1;
    }
    if (length == 0) return 1;
    // The whole frame must fit now; its bytes are then taken as they arrive.
    if (!inboundPayloadWouldFit(length)) {
        logBudgetExhausted();
        return -1;
    }

    // A payload of exactly one step still takes the single read below.
    if (length > kPayloadReadStep) {
        result = readSteppedPayload(socket, payload, length, reservation, deadline);
        if (result != 1) payload.clear();
        return result;
    }
    if (!reservation.tryAdd(length)) {
        logBudgetExhausted();
        return -1;
    }
    if (!sizeBuffer(payload, length)) return -1;
    result = receiveAll(socket, payload.data(), static_cast<int>(length), deadline);
    if (result != static_cast<int>(length)) {
        logShortPayload(length, result);
        payload.clear();
        return -1;
    }
    return 1;
}

}  // namespace orvane::net
