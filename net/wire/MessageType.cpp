/*
 * Builds, at compile time, a 256-entry table of payload caps indexed by the message type byte, and
 * answers lookups from it. Types without a row keep the zero pair, which the lookup turns into
 * nullopt. A new MessageType value therefore stays unknown to isKnownMessageType until it gets a
 * row here.
 */
#include "net/wire/MessageType.h"

#include <array>

namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * kKiB;

// Indexed by the type byte; a zero pair marks a value the protocol leaves out.
constexpr std::array<MessageTypeCaps, 256> buildCapTable() {
    std::array<MessageTypeCaps, 256> table{};
    // Takes the connection cap first and the one-shot cap second. A second row for the same type
    // would silently replace the first.
    const auto set = [&table](MessageType type, uint32_t connection, uint32_t oneShot) {
        table[toByte(type)] = {connection, oneShot};
    };
    const auto both = [&set](MessageType type, uint32_t cap) { set(type, cap, cap); };
    constexpr uint32_t small = 64 * kKiB;

    both(MessageType::BLOCK_DATA_LZ4, 17 * kMiB);
    both(MessageType::PING, small);
    both(MessageType::PING_ACK, small);
    both(MessageType::TRANSACTION, 10 * kMiB + 4 * kKiB);
    both(MessageType::GET_LATEST_BLOCK_INFO, 4096);
    // The tip answer: 70 bytes of block information, a 7-byte tag line and a checkpoint of up to 4096 bytes.
    both(MessageType::LATEST_BLOCK_INFO_RESPONSE, 70 + 7 + 4096);
    both(MessageType::PEER_LIST, small);
    both(MessageType::GET_BLOCKS_FROM_INDEX, small);
    both(MessageType::BLOCKS_DATA_LZ4, 40 * kMiB);
    both(MessageType::GET_BLOCK_BY_INDEX, small);
    set(MessageType::BLOCK_BY_INDEX_RESPONSE_LZ4, small, 17 * kMiB);
    both(MessageType::REJECT_BLOCK, small);
    both(MessageType::HELLO, 4096);
    both(MessageType::HELLO_ACK, 4096);
    both(MessageType::INV, small);
    both(MessageType::GET_DATA, small);
    both(MessageType::GET_UTXO_SNAPSHOT, small);
    set(MessageType::UTXO_SNAPSHOT_LZ4, small, 128 * kMiB);
    both(MessageType::GET_PEERS, small);
    both(MessageType::GET_HEADERS, small);
    // Covers the largest answer encodeHeaders can build: 8 + 2000 * (44 + 4096) = 8,280,008 bytes,
    // against a cap of 9,437,184.
    both(MessageType::HEADERS, 9 * kMiB);
    both(MessageType::GET_MERKLE_PROOF, small);
    both(MessageType::MERKLE_PROOF, kMiB);
    both(MessageType::GET_MEMPOOL_ADDRESS_STATE, small);
    // Equals kMaxMempoolStateBytes, the limit encodeMempoolState enforces; the two should move
    // together.
    both(MessageType::MEMPOOL_ADDRESS_STATE, small);
    both(MessageType::TX_ACCEPTED, small);
    both(MessageType::REQUEST_ERROR, small);
    both(MessageType::GET_ADDRESS_HISTORY, small);
    set(MessageType::ADDRESS_HISTORY, small, 16 * kMiB);
    both(MessageType::GET_TX_STATUS, small);
    both(MessageType::TX_STATUS, small);
    return table;
}

constexpr std::array<MessageTypeCaps, 256> kCapTable = buildCapTable();

}  // namespace

std::optional<MessageTypeCaps> messageTypeCaps(uint8_t value) noexcept {
    // A uint8_t cannot exceed 255, so the index needs no bounds check.
    const MessageTypeCaps& caps = kCapTable[value];
    // The connection cap alone decides whether a type is known, so every row needs a nonzero one.
    if (caps.connection == 0) return std::nullopt;
    return caps;
}
