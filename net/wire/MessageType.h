// The one-byte message types of the peer protocol and the largest payload
// the frame reader accepts for each. A pure table with no state: the reader's
// gate and the rate limiter's cost rule both read it.
#pragma once

#include <cstdint>
#include <optional>

enum class MessageType : uint8_t {
    BLOCK_DATA_LZ4 = 1,
    PING = 4,
    PING_ACK = 5,
    TRANSACTION = 7,
    GET_LATEST_BLOCK_INFO = 8,
    LATEST_BLOCK_INFO_RESPONSE = 9,
    PEER_LIST = 10,
    GET_BLOCKS_FROM_INDEX = 11,
    BLOCKS_DATA_LZ4 = 12,
    GET_BLOCK_BY_INDEX = 13,
    BLOCK_BY_INDEX_RESPONSE_LZ4 = 14,
    REJECT_BLOCK = 17,
    HELLO = 18,
    HELLO_ACK = 19,
    INV = 20,
    GET_DATA = 21,
    GET_UTXO_SNAPSHOT = 22,
    UTXO_SNAPSHOT_LZ4 = 23,
    GET_PEERS = 24,
    GET_HEADERS = 40,
    HEADERS = 41,
    GET_MERKLE_PROOF = 42,
    MERKLE_PROOF = 43,
    GET_MEMPOOL_ADDRESS_STATE = 60,
    MEMPOOL_ADDRESS_STATE = 61,
    TX_ACCEPTED = 62,
    REQUEST_ERROR = 63,
    GET_ADDRESS_HISTORY = 64,
    ADDRESS_HISTORY = 65,
    GET_TX_STATUS = 66,
    TX_STATUS = 67,
};

// The payload caps of one type: on a peer connection, and on a one-shot
// request socket (where a few answers may be far larger).
struct MessageTypeCaps {
    uint32_t connection = 0;
    uint32_t oneShot = 0;
};

// Before the handshake only HELLO and HELLO_ACK pass, each up to this size.
inline constexpr uint32_t kHandshakeFrameCap = 65536;

// The caps of a known type; nullopt for a value the protocol does not define.
[[nodiscard]] std::optional<MessageTypeCaps> messageTypeCaps(uint8_t value) noexcept;

[[nodiscard]] inline bool isKnownMessageType(uint8_t value) noexcept { return messageTypeCaps(value).has_value(); }

[[nodiscard]] constexpr uint8_t toByte(MessageType type) noexcept { return static_cast<uint8_t>(type); }
