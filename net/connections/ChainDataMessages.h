// The routes of the chain-data messages and the light-client services into
// the node's dispatch table: each entry hands the message and the fields of
// its connection that the handler needs to the OrvaneNode handler.
#pragma once

#include "net/connections/MessageDispatch.h"

// PING, PING_ACK, TRANSACTION, GET_LATEST_BLOCK_INFO, INV, GET_DATA,
// GET_BLOCK_BY_INDEX, GET_BLOCKS_FROM_INDEX, GET_PEERS, BLOCK_DATA_LZ4,
// BLOCKS_DATA_LZ4, LATEST_BLOCK_INFO_RESPONSE and REJECT_BLOCK.
void routeChainDataMessages(MessageDispatchTable& table);

// GET_UTXO_SNAPSHOT, UTXO_SNAPSHOT_LZ4, GET_HEADERS, GET_MERKLE_PROOF, GET_TX_STATUS,
// GET_ADDRESS_HISTORY and GET_MEMPOOL_ADDRESS_STATE.
void routeLightClientMessages(MessageDispatchTable& table);
