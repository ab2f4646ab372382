/*
 * Fills a dispatch table with a handler for each message type; no message is handled while the
 * routes are being set. Every handler is a lambda without captures that receives the node, the
 * connection and the message when it is called, so the table keeps no reference to a node or
 * connection. The two functions register different types, so neither touches a route of the other.
 */
#include "net/connections/ChainDataMessages.h"

#include "net/OrvaneNode.h"
#include "net/connections/PeerConnection.h"

void routeChainDataMessages(MessageDispatchTable& table) {
    using Connection = PeerConnection;
    using Message = InboundMessage;
    // The payload is not passed on, so bytes sent along with a ping have no effect on the handler.
    table.route(MessageType::PING, [](OrvaneNode& net, Connection& c, const Message&) { net.handlePing(c.fd, c.key); });
    table.route(MessageType::PING_ACK, [](OrvaneNode& net, Connection& c, const Message&) { net.handlePingAck(c.key); });
    table.route(MessageType::TRANSACTION, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleTransaction(c.fd, c.key, m.payload);
    });
    // Also passes two fields kept per connection, so the answer can depend on what went before on
    // the same connection.
    table.route(MessageType::GET_LATEST_BLOCK_INFO, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleGetLatestBlockInfo(c.fd, c.key, c.verified, c.lastCheckpointSent, m.payload);
    });
    table.route(MessageType::INV, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleInv(c.fd, c.key, m.payload);
    });
    table.route(MessageType::GET_DATA, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleGetData(c.fd, c.key, m.payload);
    });
    table.route(MessageType::GET_BLOCK_BY_INDEX, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleGetBlockByIndex(c.fd, c.key, m.payload);
    });
    table.route(MessageType::GET_BLOCKS_FROM_INDEX, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleGetBlocksFromIndex(c.fd, c.key, m.payload);
    });
    // The handler gets the key but no descriptor, as for PING_ACK and REJECT_BLOCK.
    table.route(MessageType::PEER_LIST, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handlePeerList(c.key, m.payload);
    });
    // Any payload of GET_PEERS is ignored.
    table.route(MessageType::GET_PEERS, [](OrvaneNode& net, Connection& c, const Message&) { net.sendPeerList(c.fd); });
    table.route(MessageType::BLOCK_DATA_LZ4, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleBlockDataLz4(c.fd, c.key, m.payload);
    });
    table.route(MessageType::BLOCKS_DATA_LZ4, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleBlocksDataLz4(c.fd, c.key, m.payload);
    });
    // Gets the whole connection, where the other routes pick out single fields.
    table.route(MessageType::LATEST_BLOCK_INFO_RESPONSE, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleLatestBlockInfoResponse(c, m.payload);
    });
    table.route(MessageType::REJECT_BLOCK, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleRejectBlock(c.key, m.payload);
    });
}

// Payloads that are passed on go to the node as they came: nothing here looks at their length or
// form, so each handler has to check its own.
void routeLightClientMessages(MessageDispatchTable& table) {
    using Connection = PeerConnection;
    using Message = InboundMessage;
    table.route(MessageType::GET_UTXO_SNAPSHOT, [](OrvaneNode& net, Connection& c, const Message&) {
        net.handleGetUtxoSnapshot(c.fd, c.key);
    });
    // Only the key goes on. The snapshot bytes are dropped here, so a snapshot arriving through
    // the table is never parsed by this route.
    table.route(MessageType::UTXO_SNAPSHOT_LZ4, [](OrvaneNode& net, Connection& c, const Message&) {
        net.handleUnsolicitedSnapshot(c.key);
    });
    table.route(MessageType::GET_HEADERS, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleGetHeaders(c.fd, c.key, m.payload);
    });
    table.route(MessageType::GET_MERKLE_PROOF, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleGetMerkleProof(c.fd, c.key, m.payload);
    });
    table.route(MessageType::GET_TX_STATUS, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleGetTxStatus(c.fd, c.key, m.payload);
    });
    table.route(MessageType::GET_ADDRESS_HISTORY, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleGetAddressHistory(c.fd, c.key, m.payload);
    });
    // Hands on the connection's ip as well as its key, which no other route in this function does.
    table.route(MessageType::GET_MEMPOOL_ADDRESS_STATE, [](OrvaneNode& net, Connection& c, const Message& m) {
        net.handleGetMempoolAddressState(c.fd, c.key, c.ip, m.payload);
    });
}
