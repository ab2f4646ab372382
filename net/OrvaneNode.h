// OrvaneNode: the peer-to-peer network node, one per process beside the chain
// state it serves (`node`, never owned). It holds the listening and peer
// sockets, the tables that describe each connection and each peer, the send
// gates and the counters that bound the work done for peers. The chain
// state reaches it only through ChainNetwork.
//
// Lock order: a socket's send gate (sendGates) before `connectionsMutex`;
// `connectionsMutex` before the chain state's `banMutex`; `connectionsMutex`
// and `verifiedMutex` together by std::scoped_lock; every other mutex here
// is taken alone. Chain-state locks are otherwise taken before network
// locks, and no network lock is held while a frame is written, except the
// socket's own gate. The address book, ownAddresses, the answer budgets and
// the inbound payload budget each have their own leaf mutex.
//
// Threads:
// - Two listener threads (IPv6 and IPv4), started by startListening and
//   joined by stopListening, run listenLoopOn. They take connectionsMutex
//   to admit, peerThreadMutex to count a connection thread they start, and
//   banMutex through Node.
// - One detached connection thread per admitted connection, started by
//   startPeerHandler (from a listener or connectToPeer) and counted in
//   activePeerThreads; stop waits on peerThreadCv until none is left. It
//   runs handleClient and may take every network lock and, through the
//   Node calls of its handlers, every chain-state lock.
// - The best-peer thread, started by the constructor in FULL_NODE mode
//   (startBestPeerBroadcastSystem) and joined by
//   stopBestPeerBroadcastSystem, runs bestPeerBroadcastLoop. It takes
//   bestPeerWakeMutex for its waits, connectionsMutex, verifiedMutex,
//   heightsMutex and send gates, and mempoolMutex, chainMutex and banMutex
//   through Node.
// - The header check of a light-wallet refresh starts proof-of-work workers
//   (LightHeaderChain) and joins them before it returns; they take no lock.
// Every other call runs on its caller's thread: the chain state's
// announcements through ChainNetwork (on whichever thread accepted the
// block or transaction), and the daemon's and the light-wallet client's
// requests on one-shot sockets.
//
// Each method's comment ends with its lock rule: "Takes:" the locks it takes
// itself, in order ("through Node": the chain-state locks of the Node
// methods it calls); "Requires: caller holds" the locks it expects held;
// "Excludes:" the locks its caller must not hold. "A send gate" is the pass
// of one socket in sendGates.
//
// The operations are split by concern over the node_*.cpp files named in
// the section headings.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/ChainNetwork.h"
#include "chain/Node.h"
#include "net/AddressBook.h"
#include "net/AddressClass.h"
#include "net/AnswerBudget.h"
#include "net/connections/InboundPlaces.h"
#include "net/io/InboundBudget.h"
#include "net/wire/MessageType.h"
#include "net/NetClock.h"
#include "net/RateLimit.h"
#include "net/SendGates.h"
#include "net/SharedSnapshotAnswer.h"
#include "net/logging/PeerLogLimiter.h"

struct BestPeerLoopState;
struct MessageDispatchTable;
struct PeerConnection;

class OrvaneNode final : public ChainNetwork {
public:
    enum ServiceMode : int {
        FULL_NODE = 0,   // runs the best-peer thread
        QUERY_ONLY = 1,  // neither requests nor serves block batches
    };

    // Direction and start of one registered connection.
    struct ConnectionDisplayInfo {
        bool inbound = false;  // the peer dialled this node
        std::chrono::system_clock::time_point connectedAt;
        NetTime connectedSteady;
        std::optional<NetTime> lastDelivery;  // last block of the peer that extended the tip
    };

    // Latency and reputation of one connection that produced a sample.
    struct PeerRuntimeInfo {
        double latencyMs = 0.0;          // 0 for no sample
        int32_t reputation = 0;          // one per batch block accepted from the peer
        std::optional<NetTime> lastPong;  // none before the first PING_ACK
    };

    // What getPeerDisplayInfo reports about one connection.
    struct PeerDisplayInfo {
        uint64_t sessionId = 0;
        bool hasConnectionTime = false;
        bool inbound = false;
        bool verified = false;
        int64_t connectedSince = 0;    // Unix seconds
        int64_t connectedSeconds = 0;
        int32_t peerHeight = -1;
        int32_t localHeight = -1;
        double latencyMs = 0.0;
        int64_t secondsSinceLastPong = -1;
        int32_t reputation = 0;
    };

    // The block download from one peer and what is known of its branch.
    struct SyncState {
        int32_t noProgressBatches = 0;  // batches in a row that only left orphans
        int32_t commonAncestor = -1;    // highest height shared with the local chain; -1 unknown
        int32_t nextDownloadIndex = -1;
        int32_t branchTip = -1;         // the peer height the two fields above hold for
        bool branchRejected = false;    // the peer sent an invalid extension of the tip; kept until it reconnects
        int32_t rejectedHeight = -1;
        std::optional<NetTime> lastRequest;  // last batch asked for or received; none before either
        bool requestInFlight = false;
        int32_t requestedStart = -1;
        int32_t batchSize = 0;          // blocks asked per batch, tuned by this peer's own batches; 0: not yet
    };

    using TokenBucket = ::TokenBucket;
    using ListenCallback = std::function<void(const std::string&, const std::string&, MessageType)>;

    // ---- Construction and shut-down (net/node_lifecycle.cpp) ---------------------
    // Attaches itself to `node` as its network; QUERY_ONLY sets `queryOnly`.
    // Takes: none; starts the best-peer thread in FULL_NODE mode.
    OrvaneNode(int port, Node& node, ServiceMode mode);
    // Detaches from the chain state.
    // Takes: bestPeerWakeMutex, then what stop takes.
    ~OrvaneNode();

    OrvaneNode(const OrvaneNode&) = delete;
    OrvaneNode& operator=(const OrvaneNode&) = delete;
    OrvaneNode(OrvaneNode&&) = delete;
    OrvaneNode& operator=(OrvaneNode&&) = delete;

    // ---- The chain's view of the network (net/relay/node_broadcast.cpp) --------
    // Announces the block's hash (INV) to every verified peer that can take it
    // now (offerFrame); a malformed hash is refused with a line.
    // Takes: connectionsMutex with verifiedMutex, then for each peer what
    // offerFrame takes; the caller holds no chain-state lock.
    void broadcastNewBlock(const Block& block) override;
    // Sends the transaction to every verified peer that can take it now (offerFrame).
    // Takes: connectionsMutex with verifiedMutex, then for each peer what
    // offerFrame takes; the caller holds no chain-state lock.
    void broadcastNewTransaction(const Transaction& tx) override;
    // The keys of the connections that completed the handshake
    // (net/node_queries.cpp).
    // Takes: connectionsMutex and verifiedMutex together.
    [[nodiscard]] std::vector<std::string> getConnectedPeers() const override;
    // The raw block at `height` from the peer over a one-shot socket; empty on any
    // failure (net/connections/node_requests.cpp).
    // Takes: banMutex through Node, then what connectVerifiedRequestSocket takes,
    // then requestSocketsMutex to close.
    [[nodiscard]] std::string requestBlockByIndex(const std::string& peerKey, int32_t height) override;

    // ---- Heights the chain consults (net/sync/node_heights.cpp) ----------------
    // The height that holds back the announcement of a block the calling
    // thread accepts: the height claimed by the peer whose block batch this
    // thread is importing, -1 on any other thread. A bare claim of some
    // other peer silences nothing.
    // Takes: heightsMutex.
    [[nodiscard]] int32_t bestPeerHeight() const override;

    // ---- Queries over the connection tables (net/node_queries.cpp) ---------------
    // Whether a registered connection has the normalised IP of `address`.
    // Takes: connectionsMutex.
    [[nodiscard]] bool isConnectedTo(const std::string& address) const;
    // The IPs with a verified connection, sorted.
    // Takes: verifiedMutex.
    [[nodiscard]] std::vector<std::string> getVerifiedPeers() const;
    // Takes: peerRuntimeMutex (shared).
    [[nodiscard]] int getPeerReputation(const std::string& peerKey) const;  // 0 when unknown
    // Takes: peerRuntimeMutex (shared).
    [[nodiscard]] double getPeerLatency(const std::string& peerKey) const;  // 0 when unknown
    // Fills `out`; false when the key is not registered, also when it ended while being read.
    // Takes: connectionsMutex with verifiedMutex, heightsMutex, chainMutex through
    // Node, peerRuntimeMutex (shared), then connectionsMutex, one at a time.
    [[nodiscard]] bool getPeerDisplayInfo(const std::string& peerKey, PeerDisplayInfo& out) const;

    // ---- Frame writers (net/io/node_frames.cpp) -----------------------------------
    // Every frame write ends by a deadline of its size (SocketIO.h). A writer
    // that is not the socket's own connection waits at most a short bound for
    // a frame ahead of it, so that no busy or slow peer holds up a broadcast.

    // How long a writer waits for a frame that another thread is writing to
    // the same socket before it passes that socket by.
    static constexpr std::chrono::milliseconds kBusyPeerWait{1000};

    // One frame on `socket` through its send gate; false when it could not be written.
    // Takes: the socket's send gate.
    bool sendBinaryMessage(int socket, MessageType type, const std::string& payload);
    // The same; the caller holds a pass of the socket's gate.
    // Requires: caller holds the socket's send gate.
    bool sendBinaryMessageUnlocked(int socket, MessageType type, const std::string& payload);
    // One frame to the connection of `peerKey`, or to another connection of
    // its IP; false for a banned IP, no connection, a connection still busy
    // with another frame after a short wait (left open), or a failed write
    // (which shuts that socket down).
    // Takes: banMutex through Node, connectionsMutex, then the socket's send gate
    // with connectionsMutex inside it (and again after a failed write).
    bool sendBinaryMessage(const std::string& peerKey, MessageType type, const std::string& payload);

    // ---- Volunteered frames (net/relay/node_offer.cpp) ------------------------------
    // How long the frames of one broadcast may take, in all, to finish what
    // sockets took only in part; a socket that took nothing costs nothing.
    static constexpr std::chrono::milliseconds kBroadcastFinishTime{1000};

    // One frame the node volunteers (announcement, relay, ping, probe) to the
    // connection of exactly `peerKey`, only if it can take it now: false,
    // with the connection left open, when the IP is banned, the key has no
    // connection, another frame holds its gate or its socket has no room;
    // false, with the socket shut down, when a frame it took in part is not
    // finished by `finishBy`. Never waits for a peer that does not read.
    // Takes: banMutex through Node, connectionsMutex, then the socket's send
    // gate (without waiting) with connectionsMutex inside it.
    bool offerFrame(const std::string& peerKey, MessageType type, const std::string& payload, NetTime finishBy);

    // ---- Handshake (net/connections/node_handshake.cpp) -----------------------------
    // This node's handshake text, computed at each call.
    // Takes: miningAddressMutex and chainMutex through Node.
    [[nodiscard]] std::string myHandshakePayload() const;
    // Whether a peer's handshake text is well formed and carries this node's
    // consensus hash; with `noteHeight` an accepted height is recorded.
    // `isAck` only names the message in the log lines.
    // Takes: heightsMutex, only with `noteHeight`.
    [[nodiscard]] bool processHandshake(const std::string& text, const std::string& peerKey, bool isAck,
                                        bool noteHeight);
    // Sends up to 20 IPs of verified connections as PEER_LIST; nothing when there are none.
    // Takes: connectionsMutex with verifiedMutex, then the socket's send gate.
    void sendPeerList(int socket);

    // ---- One-shot request socket (net/connections/node_request_socket.cpp) ------
    // A socket to the peer's IP at this node's port whose handshake passed,
    // owned by the caller, who closes it with closeRequestSocket; -1 on any
    // failure and once the node is stopping, with errno saying why:
    // ETIMEDOUT (the dial or the answer timed out), ECONNRESET (the peer went
    // away), EPROTO (anything but an accepted HELLO_ACK), ECANCELED
    // (stopping), or the error of the failed call.
    // Takes: requestSocketsMutex, miningAddressMutex and chainMutex through Node
    // for the handshake text, then the socket's send gate.
    [[nodiscard]] int connectVerifiedRequestSocket(const std::string& peerKey, int timeoutSeconds);

    // ---- The connection loop (net/connections/node_connection.cpp) ------------------
    // The body of a connection thread: serves `fd` until it ends, then
    // removes the peer from the tables and closes the socket. Never throws.
    // Takes: any network lock and, through its handlers' Node calls, any
    // chain-state lock, one at a time as each message needs; then what
    // forgetConnection takes.
    void handleClient(int fd, const std::string& key, bool inbound);
    // The same with the handlers of `table`.
    // Takes: what handleClient takes.
    void serveConnection(int fd, const std::string& key, bool inbound, const MessageDispatchTable& table);
    // Removes an ended connection from every table, unless its key now names another socket.
    // Takes: connectionsMutex, verifiedMutex, syncMutex, pingMutex,
    // peerRuntimeMutex and heightsMutex, one at a time.
    void forgetConnection(const PeerConnection& connection);

    // ---- One-shot requests (net/connections/node_requests.cpp; calling thread) -------
    // The raw block at `height` asked for on an open one-shot socket; empty on any failure.
    // Takes: none; the caller owns the socket.
    [[nodiscard]] std::string requestBlockByIndexOnSocket(int socket, const std::string& peerKey, int32_t height);
    // The peer's tip height and hash; (-1, empty) on any failure.
    // Takes: banMutex through Node, then what connectVerifiedRequestSocket takes,
    // then requestSocketsMutex to close.
    [[nodiscard]] std::pair<int32_t, std::string> requestPeerLatestBlockInfo(const std::string& peerKey);
    // The highest height the peer's branch shares with the local chain
    // (net/sync/node_ancestor.cpp); -1 when none is found, the peer fails to
    // answer or the search runs out of probes or time.
    // Takes: banMutex and chainMutex through Node, what
    // connectVerifiedRequestSocket takes, and requestSocketsMutex, one at a time;
    // no network lock across a wait.
    [[nodiscard]] int32_t findCommonAncestorWithPeer(const std::string& peerKey, int32_t localTip, int32_t peerHeight);

    // ---- Rate limit of inbound messages (net/node_ratelimit.cpp) ---------------------
    // Charges `cost` to the buckets of the bare IP's host and network group; false
    // when the message must be dropped.
    // Takes: rateMutex.
    [[nodiscard]] bool allowMessageFrom(const std::string& ip, double cost);
    // Whose room the payloads of the connection `key` take in the inbound budget:
    // the node's own for a connection it dialled, the peer's for any other.
    // Takes: connectionsMutex.
    [[nodiscard]] orvane::net::PayloadSource payloadSourceOf(const std::string& key) const;

    // ---- Lines a peer can cause (net/logging/node_peer_log.cpp) --------------------
    // Writes `line`, of `kind`, caused by the peer at `ip`, unless its host or
    // network group has had its share of such lines this period; what is
    // withheld is counted and summed up in one line once the period is over.
    // Takes: peerLogLimiter's own mutex.
    void logFromPeer(orvane::net::PeerLine kind, std::string_view ip, std::string line);

    // ---- Peer heights (net/sync/node_heights.cpp) -----------------------------------
    // Takes: heightsMutex.
    void notePeerHeight(const std::string& peerKey, int32_t height);  // negative heights are ignored
    // Records that a block of the peer at `height` extended the local tip.
    // Takes: heightsMutex, then connectionsMutex.
    void noteDeliveredBlock(const std::string& peerKey, int32_t height);
    // Forgets the peer's height and the blocks it delivered.
    // Takes: heightsMutex.
    void removePeerHeight(const std::string& peerKey);
    // Sets bestNetworkHeight to the highest height a peer claims.
    // Takes: heightsMutex.
    void recalculateBestHeight();
    // Takes: heightsMutex.
    [[nodiscard]] int32_t getPeerHeight(const std::string& peerKey) const;  // -1 when unknown
    // The highest height claimed by a peer that delivered the block at
    // `localTip` or above it; -1 when no such peer claims one. A claim that
    // no delivered block backs is left out.
    // Takes: heightsMutex.
    [[nodiscard]] int32_t backedPeerHeight(int32_t localTip) const;
    // One empty GET_LATEST_BLOCK_INFO per connected IP, at most once per 2 s.
    // Takes: probeMutex, then connectionsMutex, then for each IP its socket's send
    // gate.
    void probeLatestHeights();

    // ---- Block download (net/sync/node_sync.cpp) --------------------------------------
    // Asks the peer (or another connection of its IP) for blocks from `start`;
    // true when sent or when the same request is still fresh.
    // Takes: connectionsMutex, syncMutex, then the socket's send gate.
    bool requestBlocksFromIndex(const std::string& peerKey, int32_t start);
    // Marks the peer's branch rejected at `height` and forgets its height.
    // Takes: syncMutex, then heightsMutex.
    void rejectPeerBranch(const std::string& peerKey, int32_t height);
    // Takes: syncMutex.
    [[nodiscard]] bool isPeerBranchRejected(const std::string& peerKey) const;
    // True while a batch request younger than 60 s awaits its answer; clears stale flags on the way.
    // Takes: syncMutex.
    [[nodiscard]] bool anySyncInFlight();
    // Reports the sync standing; true when the local chain is not empty.
    // Takes: chainMutex through Node, connectionsMutex, then what anySyncInFlight
    // and probeLatestHeights take.
    [[nodiscard]] bool isInSyncWithNetwork();
    // Asks one random suitable peer for blocks from `start`; the requests sent (0 or 1).
    // Takes: connectionsMutex with verifiedMutex, heightsMutex, syncMutex, then
    // what requestBlocksFromIndex takes.
    size_t requestParallelSync(int32_t start);
    // The blocks to ask of `peerKey` per batch: its own tuned size, else `adaptiveBatchSize`.
    // Takes: syncMutex.
    [[nodiscard]] int32_t batchSizeFor(const std::string& peerKey) const;

    // ---- Chain-data messages (net/sync/node_chain_data.cpp; connection thread) -------
    // Each serves one message of the peer on `fd` (peer key `key`) and
    // answers on the same socket; a refusal is a log line and, where the
    // protocol says so, an error answer. None holds a network lock while the
    // chain state is called.
    // PING, answered by PING_ACK.
    // Takes: the socket's send gate to answer.
    void handlePing(int fd, const std::string& key);
    // Takes: pingMutex, then peerRuntimeMutex.
    void handlePingAck(const std::string& key);  // a PING_ACK without a recorded PING is ignored
    // A peer's transaction (net/relay/node_transactions.cpp).
    // Takes: what Node::addPendingTransaction takes, then mempoolMutex
    // (savePendingTransactions), then the socket's send gate to answer.
    void handleTransaction(int fd, const std::string& key, const std::string& payload);
    // `lastCheckpointSent` is the connection's clock of its last checkpoint answer.
    // Takes: chainMutex through Node, the ChainGuard model's mutex for a
    // checkpoint, then the socket's send gate to answer.
    void handleGetLatestBlockInfo(int fd, const std::string& key, bool verified, NetTime& lastCheckpointSent,
                                  const std::string& payload);
    // INV, GET_DATA and the two block requests (net/serving/node_block_serving.cpp).
    // Takes: chainMutex through Node, then the socket's send gate to answer.
    void handleInv(int fd, const std::string& key, const std::string& payload);
    // Takes: chainMutex through Node, then the socket's send gate to answer.
    void handleGetData(int fd, const std::string& key, const std::string& payload);
    // Takes: chainMutex through Node, then the socket's send gate to answer.
    void handleGetBlockByIndex(int fd, const std::string& key, const std::string& payload);
    // Takes: chainMutex through Node, then the socket's send gate to answer.
    void handleGetBlocksFromIndex(int fd, const std::string& key, const std::string& payload);
    // Logs the peer's refusal of a block.
    // Takes: none.
    void handleRejectBlock(const std::string& key, const std::string& payload);
    // PEER_LIST (net/peers/node_peer_exchange.cpp): adds the canonical form
    // of up to 20 announced addresses to the address book, never one of this
    // node's own, a banned or connected one, or one no node can be reached at.
    // Takes: banMutex through Node, connectionsMutex, the address book's mutex,
    // one at a time.
    void handlePeerList(const std::string& key, const std::string& payload);

    // ---- Received blocks (net/sync/node_received_block.cpp; connection thread) ------
    // BLOCK_DATA_LZ4: one pushed block; a payload that cannot be unpacked or
    // decoded is answered with REJECT_BLOCK and its reason.
    // Takes: the inbound budget's mutex, chainMutex and orphanMutex through
    // Node, what addPeerBlock takes, heightsMutex, probeMutex, connectionsMutex,
    // syncMutex, send gates, and the locks of tryConnectOrphans and
    // commonAncestorFor as the outcome asks, one at a time.
    void handleBlockDataLz4(int fd, const std::string& key, const std::string& payload);
    // BLOCKS_DATA_LZ4 (net/sync/node_batch_import.cpp): a batch imported
    // entry by entry, then the next request to the peer; a malformed
    // container is logged and dropped.
    // Takes: the inbound budget's mutex; per entry chainMutex and orphanMutex
    // through Node, what addPeerBlock takes, heightsMutex, peerRuntimeMutex and
    // syncMutex; then the locks of tryConnectOrphans, syncMutex, heightsMutex,
    // and what requestBlocksFromIndex or commonAncestorFor take, one at a time.
    void handleBlocksDataLz4(int fd, const std::string& key, const std::string& payload);
    // LATEST_BLOCK_INFO_RESPONSE (net/sync/node_tip_reports.cpp): the peer's
    // tip and, after our tag, its checkpoint.
    // Takes: the ChainGuard model's mutex for a checkpoint, heightsMutex,
    // syncMutex, chainMutex through Node, the socket's send gate, and what
    // commonAncestorFor and requestBlocksFromIndex take, one at a time.
    void handleLatestBlockInfoResponse(PeerConnection& connection, const std::string& payload);
    // Whether `block` sits at the chain size on top of the current tip.
    // Takes: chainMutex through Node.
    [[nodiscard]] bool directlyExtendsTip(const Block& block) const;
    // What adding a peer's block came to: whether the chain state holds it,
    // whether it extended the tip at the attempt that counted, and whether
    // the local store failed to write it (no verdict on the block or the peer).
    struct PeerBlockAddition {
        bool accepted = false;
        bool extendedTip = false;
        bool storeFailed = false;
    };
    // Adds a block of the peer `key`; a refused extension of the tip (not one
    // the store failed to write) is retried once when repairStateForRetry
    // changed the state, with one line naming the block as `what`
    // ("announced block", "block").
    // Takes: what Node::addBlock takes, then what repairStateForRetry takes, then
    // Node::addBlock's locks again; the caller holds no network lock.
    [[nodiscard]] PeerBlockAddition addPeerBlock(const Block& block, const std::string& key, std::string_view what);
    // Repairs the active state before a refused extension of the tip is
    // retried; true only when the repair changed the state. Skipped while an
    // earlier repair found memory consistent at the same tip hash.
    // Takes: chainMutex through Node, repairMemoMutex, what
    // Node::repairActiveChainStateIfNeeded takes, repairMemoMutex, one at a time.
    [[nodiscard]] bool repairStateForRetry();
    // Records that the peer's branch up to `branchTip` leaves ours after `ancestor`.
    // Takes: syncMutex.
    void writeForkRecord(const std::string& key, int32_t branchTip, int32_t ancestor);
    // The highest height shared with the peer's branch, or -1.
    // Takes: what findCommonAncestorWithPeer takes.
    [[nodiscard]] int32_t commonAncestorFor(const std::string& key, int32_t localTip, int32_t peerTip);

    // ---- Light-client services (net/serving/node_light_client.cpp; connection thread)
    // Answers UTXO_SNAPSHOT, one shared answer per tip, within the answer budget.
    // Takes: chainMutex through Node, snapshotAnswers' mutex, what
    // Node::exportUtxoSnapshot takes, then the socket's send gate to answer.
    void handleGetUtxoSnapshot(int fd, const std::string& key);
    // Logs a snapshot no request asked for.
    // Takes: none.
    void handleUnsolicitedSnapshot(const std::string& key);
    // Takes: chainMutex through Node, then the socket's send gate to answer.
    void handleGetHeaders(int fd, const std::string& key, const std::string& payload);
    // Takes: chainMutex through Node, then the socket's send gate to answer.
    void handleGetMerkleProof(int fd, const std::string& key, const std::string& payload);
    // Takes: chainMutex through Node, then the socket's send gate to answer.
    void handleGetTxStatus(int fd, const std::string& key, const std::string& payload);
    // Answers ADDRESS_HISTORY, or REQUEST_ERROR when busy, malformed or paged
    // too far (net/serving/node_address_history.cpp).
    // Takes: chainMutex and mempoolMutex through Node, the answer budget's mutex,
    // then the socket's send gate to answer.
    void handleGetAddressHistory(int fd, const std::string& key, const std::string& payload);
    // MEMPOOL_ADDRESS_STATE (net/serving/node_mempool_service.cpp). A
    // malformed request costs `ip` a strike and gets no answer; an answer
    // above the 64 KiB frame cap is refused with a line before it is built.
    // Takes: chainMutex, utxoMutex, mempoolMutex (or banMutex for a strike)
    // through Node, then the socket's send gate to answer.
    void handleGetMempoolAddressState(int fd, const std::string& key, const std::string& ip,
                                      const std::string& payload);

    // ---- Light-wallet client (net/light_wallet/node_light_wallet.cpp; calling thread)
    // Brings the light-wallet UTXO set to the block at `height` after a quorum
    // of peers (one per network group, at most five) reported it and one of them proved
    // its header chain. True when the local chain or the light-wallet state
    // covers `height` afterwards; false for a negative height, a refresh
    // already running, less than 30 s since the last one, no peer to ask, no
    // proven quorum or no installable snapshot. The snapshot sources share one
    // time (kSnapshotPhaseTime), however many of them stall.
    // Takes: lightWalletMutex, then connectionsMutex with verifiedMutex,
    // chainMutex and utxoMutex through Node, and what the one-shot requests take,
    // one at a time; mempoolMutex too when a snapshot is installed.
    [[nodiscard]] bool refreshLightWalletState(int height);
    // The decompressed snapshot bytes of that peer; empty on any failure,
    // also when the answer has not come by `deadline` (the one-shot time-outs
    // apply as well).
    // Takes: banMutex through Node, then what connectVerifiedRequestSocket takes,
    // then requestSocketsMutex to close.
    [[nodiscard]] std::string requestUtxoSnapshot(const std::string& peerKey, NetTime deadline = NetTime::max());
    // Whether `anchor` sits at `height` on a valid proof-of-work chain
    // (net/light_wallet/node_light_headers.cpp): the local block's hash when
    // the local chain holds that height, else every header from the local
    // tip up to it fetched from `peerKey` and checked; the peer's answers
    // have a bounded time for the whole download, which grows with the
    // headers it needs.
    // `outWork` (may be null) is emptied, and receives the decimal cumulative
    // work only when downloaded headers proved the anchor. Every failure,
    // a malformed header or anchor included, is false.
    // Takes: chainMutex through Node, then what connectVerifiedRequestSocket
    // takes, then requestSocketsMutex to close.
    [[nodiscard]] bool verifyHeaderChainForLightWallet(const std::string& peerKey, int height, const Block& anchor,
                                                       std::string* outWork);

    // ---- Listeners (net/connections/node_listen.cpp) ------------------------------
    // Opens the IPv6 (dual-stack) listener and, only when that one does not
    // take IPv4 as well, the IPv4 listener, each with its thread; called once.
    // Takes: none; its threads take what listenLoopOn takes.
    void startListening(const ListenCallback& callback);

    // ---- Lifecycle (net/node_lifecycle.cpp) ----------------------------------------
    // Clears `networkRunning`, closes the listeners and joins their threads.
    // Takes: none; the caller is not a listener thread.
    void stopListening();
    // Forgets the verified sets, the pings awaited and the runtime records,
    // each under its own lock: what every dropped connection leaves behind.
    // Takes: verifiedMutex, pingMutex, peerRuntimeMutex, one at a time.
    void clearVerifiedPeerState();
    // Stops everything: listeners, connection threads (waited for), one-shot
    // sockets; detaches from the chain state. Safe to call again.
    // Takes: requestSocketsMutex, then (joining the listeners) connectionsMutex,
    // then what clearVerifiedPeerState takes, then peerThreadMutex to wait for
    // the connection threads; the caller is not one of them.
    void stop();
    // The first step of stop, for a caller that must join a dialling thread
    // before it stops the rest: clears `networkRunning` and shuts down every
    // dial and one-shot socket open now, so that a thread blocked on one
    // returns at once and no new one opens. Safe to repeat.
    // Takes: requestSocketsMutex.
    void interruptOutboundRequests();

    // ---- Listener sockets (net/connections/node_listen.cpp) --------------------------
    // A bound, listening socket of `family` on `port`, or -1 after one line.
    // Takes: none.
    [[nodiscard]] int createListenSocket(int family, uint16_t port);
    // Body of a listener thread: accepts and admits until the node stops.
    // Takes: banMutex through Node, connectionsMutex, peerThreadMutex, one at a
    // time.
    void listenLoopOn(int listenSocket);

    // ---- Admission (net/connections/node_admission.cpp) -----------------------------
    // Admits a connection into the tables within the limits (125 in all, 80
    // inbound places, 45 outbound, 3 per host, one per key); an inbound
    // newcomer may take the place of another inbound connection by the rule
    // of InboundPlaces.h, which is shut down (one line). False, with nothing
    // changed, when refused or once the node is stopping.
    // Takes: connectionsMutex with verifiedMutex.
    [[nodiscard]] bool registerConnection(const std::string& key, const std::string& ip, int socket, bool inbound);
    // The inbound connections holding places, for the place rule.
    // Requires: caller holds connectionsMutex and verifiedMutex.
    [[nodiscard]] std::vector<orvane::net::InboundPlace> inboundPlacesLocked() const;
    // Shuts the connection down and gives back its place and host count at once.
    // Requires: caller holds connectionsMutex.
    void evictConnectionLocked(const std::string& key);
    // Starts the detached connection thread that serves and then closes `socket`;
    // a failure to start it passes the exception on.
    // Takes: peerThreadMutex; the thread it starts takes what handleClient takes.
    void startPeerHandler(int socket, const std::string& key, bool inbound);
    // Undoes the registration of a connection whose thread could not start
    // (when the table still maps `key` to `socket`) and closes the socket.
    // Takes: what forgetConnection takes, then sendGates' mutex.
    void forgetUnservedConnection(const std::string& key, int socket, bool inbound);

    // ---- Dialling (net/connections/node_dial.cpp) -------------------------------------
    // How long a dial waits for the peer to accept: the usual bound, and the
    // short one of discovery dials, which try addresses the node may never
    // have reached and must not wait on each silent one for long.
    static constexpr std::chrono::seconds kDialConnectTimeout{30};
    static constexpr std::chrono::seconds kDiscoveryConnectTimeout{5};
    // Dials `host` (a numeric address) on `port`, waiting at most
    // `connectTimeout` for the connection, sends HELLO and admits the
    // connection; refuses loopback, unspecified, multicast, broadcast and own
    // addresses. Every failure writes one line.
    // Takes: connectionsMutex with banMutex through Node inside it,
    // requestSocketsMutex, the socket's send gate, connectionsMutex again and
    // peerThreadMutex, one at a time.
    void connectToPeer(const std::string& host, int port, std::chrono::seconds connectTimeout = kDialConnectTimeout);
    // Drops every connection and dials the former peers again on port 9999.
    // Takes: connectionsMutex, syncMutex, heightsMutex, then what
    // clearVerifiedPeerState and connectToPeer take, one at a time.
    void forceReconnectSyncPeers();
    // A TCP socket of `family` for a one-shot request, recorded so that stop
    // can shut it down; -1 (errno ECANCELED) once the node is stopping.
    // Takes: requestSocketsMutex.
    [[nodiscard]] int openRequestSocket(int family);
    // Forgets and closes a socket of openRequestSocket.
    // Takes: requestSocketsMutex.
    void closeRequestSocket(int socket);

    // ---- Port mapping (net/peers/node_port_mapping.cpp) -------------------------------
    // One UPnP attempt to have the local gateway forward `port` (TCP) to this
    // host; returns when it succeeded or failed, each outcome one line.
    // Searches nothing while ORVANE_NO_UPNP is set. Reads only `port`.
    // Takes: none.
    void mapPort();

    // ---- Broadcast (net/relay/node_broadcast.cpp) -----------------------------------
    // The TRANSACTION payload: the transaction's encoding; throws what the encoder throws.
    // Takes: none.
    [[nodiscard]] static std::string transactionPayload(const Transaction& tx);
    // Announces the tip, then offers it to peers at least 10 blocks behind.
    // Takes: chainMutex through Node, then what broadcastNewBlock and
    // offerBlocksToPeersBehind take.
    void broadcastLatestBlockToPeers();
    // Sends the tip information to at most 3 peers at least 10 blocks below
    // `height` that can take it now, unless the tip is no longer at `height`.
    // Takes: heightsMutex, chainMutex through Node, then what offerFrame takes.
    void offerBlocksToPeersBehind(int32_t height);
    // Sends PING to every verified peer that can take it now and records the time.
    // Takes: connectionsMutex with verifiedMutex, pingMutex, then what
    // offerFrame takes.
    void pingAllPeers();
    // Whether some connection is registered and no peer that delivered the
    // local tip claims a greater height (backedPeerHeight).
    // Takes: connectionsMutex, chainMutex through Node, then heightsMutex.
    [[nodiscard]] bool amITheBestPeer() const;

    // ---- The best-peer loop (net/sync/node_best_peer.cpp) ---------------------------
    // Starts the best-peer thread.
    // Takes: none; the thread takes what runBestPeerCycle takes and
    // bestPeerWakeMutex.
    void startBestPeerBroadcastSystem();
    // Wakes the thread from its start delay or sleep and joins it.
    // Takes: bestPeerWakeMutex; the caller is not the best-peer thread.
    void stopBestPeerBroadcastSystem();
    // The best-peer thread's body: a start delay, then cycles until stopped.
    // Takes: bestPeerWakeMutex for its waits, and what runBestPeerCycle takes.
    void bestPeerBroadcastLoop();
    // One cycle of the loop without its sleep: relay pass, re-probe and
    // best-peer check, judged against `now`.
    // Takes: mempoolMutex through Node, connectionsMutex with verifiedMutex, what
    // sendDeferredRelayToSession takes, and what amITheBestPeer and
    // broadcastLatestBlockToPeers take, one at a time.
    void runBestPeerCycle(BestPeerLoopState& state, NetTime now);
    // One deferred transaction to one connection, only while `key` still
    // names the session `session` and only if it can take the frame now (as
    // offerFrame); a frame taken in part and not finished shuts the socket down.
    // Takes: banMutex through Node, connectionsMutex, then the socket's send gate
    // (waiting at most kBusyPeerWait) with connectionsMutex inside it.
    [[nodiscard]] bool sendDeferredRelayToSession(const std::string& key, uint64_t session,
                                                  const std::string& payload);

    // ---- Members ---------------------------------------------------------------------
    // The network state: the chain state it serves, the connection tables,
    // the listeners, the per-IP limits, the connection-thread count, the
    // in-flight counters of costly answers, the verified sets, per-peer
    // latency, sync records and heights, the probe and ping clocks, the
    // best-peer thread and the light-wallet refresh. Each names the mutex
    // that guards it.
    Node& node;
    const int port;
    std::map<std::string, int> peerSockets;                        // connectionsMutex
    std::map<std::string, uint64_t> peerSessionIds;                // connectionsMutex
    std::map<std::string, ConnectionDisplayInfo> connectionInfo;   // connectionsMutex
    uint64_t nextSessionId = 0;                                    // connectionsMutex
    mutable std::mutex connectionsMutex;
    SendGates sendGates;                                           // one gate per socket number; own mutex
    std::atomic<bool> networkRunning{true};
    std::atomic<bool> reconnectInProgress{false};
    ListenCallback listenCallback;
    std::array<int, 2> listenSockets{-1, -1};                      // IPv4, IPv6
    std::array<std::thread, 2> listenThreads;                      // IPv4, IPv6
    std::mutex rateMutex;
    std::map<std::string, int> connectionsPerIp;                   // connectionsMutex; per host (hostKey), at most 3
    std::set<std::string> evictedConnections;                      // connectionsMutex; shut down for a newcomer, not yet forgotten
    uint64_t inboundCount = 0;                                     // connectionsMutex; at most 80
    uint64_t outboundCount = 0;                                    // connectionsMutex; at most 45
    RateLimiter rateLimits;                                        // rateMutex; 4096 hosts and 4096 groups
    std::mutex peerThreadMutex;
    std::condition_variable peerThreadCv;
    uint64_t activePeerThreads = 0;                                // peerThreadMutex
    std::atomic<uint64_t> inFlightBlockExports{0};                 // at most 3
    std::atomic<uint64_t> inFlightSnapshotExports{0};              // at most 1
    std::atomic<uint64_t> inFlightHistoryQueries{0};               // at most 2
    std::atomic<uint64_t> inFlightTransactionValidations{0};       // at most 4
    mutable std::mutex verifiedMutex;
    std::set<std::string> verifiedIps;                             // verifiedMutex
    std::set<std::string> verifiedPeers;                           // verifiedMutex
    mutable std::shared_mutex peerRuntimeMutex;
    std::unordered_map<std::string, PeerRuntimeInfo> peerRuntime;  // peerRuntimeMutex
    mutable std::mutex syncMutex;
    std::unordered_map<std::string, SyncState> syncStates;         // syncMutex
    std::atomic<int32_t> adaptiveBatchSize{64};                    // 1..256; the size a peer starts with
    std::mutex repairMemoMutex;
    std::string consistentStateTip;                                // repairMemoMutex; tip hash a repair found consistent
    std::atomic<bool> queryOnly{false};
    std::atomic<int32_t> bestNetworkHeight{-1};                    // written under heightsMutex
    mutable std::mutex heightsMutex;
    std::map<std::string, int32_t> peerHeights;                    // heightsMutex; never negative
    std::map<std::string, int32_t> deliveredHeights;               // heightsMutex; highest block that extended our tip
    std::mutex probeMutex;
    std::optional<NetTime> lastHeightProbe;                        // probeMutex
    std::mutex pingMutex;
    std::map<std::string, NetTime> pingSentAt;                     // pingMutex
    std::thread bestPeerThread;
    std::atomic<bool> bestPeerRunning{false};
    std::mutex bestPeerWakeMutex;                                  // with bestPeerWake: ends the thread's waits at a stop
    std::condition_variable bestPeerWake;
    std::optional<NetTime> lastBestPeerCheck;                      // the best-peer thread
    std::atomic<bool> lightWalletRefreshing{false};
    std::mutex lightWalletMutex;
    std::optional<NetTime> lastLightWalletRefresh;                 // lightWalletMutex

    // ---- Own-address, request-socket, address-book and answer-budget members -----
    OwnAddresses ownAddresses;             // the addresses that reach this node itself; own mutex
    std::mutex requestSocketsMutex;
    std::set<int> requestSockets;          // requestSocketsMutex; one-shot sockets open now
    AddressBook addressBook;               // peers.wpk and what the node learned of its addresses; own mutex
    // Block batches and history pages built and not yet written; own mutex.
    orvane::net::AnswerBudget answerBudget{orvane::net::kAnswerBudgetLimit, orvane::net::kAnswerSharePerIp,
                                          orvane::net::kAnswerSharePerGroup};
    // Snapshot answers built and not yet written, one per tip; own mutex.
    orvane::net::SharedSnapshotAnswers snapshotAnswers{orvane::net::kSnapshotAnswerLimit};
    // The windows that bound the log lines peers cause; own mutex.
    orvane::net::PeerLogLimiter peerLogLimiter;
};
