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
// socket's own gate.
//
// The operations are split by concern over the node_*.cpp files.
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
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain/ChainNetwork.h"
#include "chain/Node.h"
#include "net/AddressBook.h"
#include "net/AddressClass.h"
#include "net/AnswerBudget.h"
#include "net/MessageType.h"
#include "net/NetClock.h"
#include "net/RateLimit.h"
#include "net/SendGates.h"
#include "net/SharedSnapshotAnswer.h"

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

    // Attaches itself to `node` as its network; QUERY_ONLY sets `queryOnly`.
    OrvaneNode(int port, Node& node, ServiceMode mode);
    // Detaches from the chain state.
    ~OrvaneNode();

    OrvaneNode(const OrvaneNode&) = delete;
    OrvaneNode& operator=(const OrvaneNode&) = delete;
    OrvaneNode(OrvaneNode&&) = delete;
    OrvaneNode& operator=(OrvaneNode&&) = delete;

    // ---- The chain's view of the network --------------------------------------
    void broadcastNewBlock(const Block& block) override;
    void broadcastNewTransaction(const Transaction& tx) override;
    [[nodiscard]] std::vector<std::string> getConnectedPeers() const override;
    [[nodiscard]] std::string requestBlockByIndex(const std::string& peerKey, int32_t height) override;
    // The height that holds back the announcement of a block the calling
    // thread accepts: the height claimed by the peer whose block batch this
    // thread is importing, -1 on any other thread. A bare claim of some
    // other peer silences nothing.
    [[nodiscard]] int32_t bestPeerHeight() const override;

    // ---- Queries over the connection tables ------------------------------------
    // Whether a registered connection has the normalised IP of `address`.
    [[nodiscard]] bool isConnectedTo(const std::string& address) const;
    // The IPs with a verified connection, sorted.
    [[nodiscard]] std::vector<std::string> getVerifiedPeers() const;
    [[nodiscard]] int getPeerReputation(const std::string& peerKey) const;  // 0 when unknown
    [[nodiscard]] double getPeerLatency(const std::string& peerKey) const;  // 0 when unknown
    // Fills `out`; false when the key is not registered, also when it ended while being read.
    [[nodiscard]] bool getPeerDisplayInfo(const std::string& peerKey, PeerDisplayInfo& out) const;

    // ---- Frame writers ------------------------------------------------------------
    // Every frame write ends by a deadline of its size (SocketIO.h). A writer
    // that is not the socket's own connection waits at most a short bound for
    // a frame ahead of it, so that no busy or slow peer holds up a broadcast.

    // How long a writer waits for a frame that another thread is writing to
    // the same socket before it passes that socket by.
    static constexpr std::chrono::milliseconds kBusyPeerWait{1000};

    // One frame on `socket` through its send gate; false when it could not be written.
    bool sendBinaryMessage(int socket, MessageType type, const std::string& payload);
    // The same; the caller holds a pass of the socket's gate.
    bool sendBinaryMessageUnlocked(int socket, MessageType type, const std::string& payload);
    // One frame to the connection of `peerKey`, or to another connection of
    // its IP; false for a banned IP, no connection, a connection still busy
    // with another frame after a short wait (left open), or a failed write
    // (which shuts that socket down).
    bool sendBinaryMessage(const std::string& peerKey, MessageType type, const std::string& payload);

    // ---- Handshake and the connection loop ------------------------------------------
    // This node's handshake text, computed at each call.
    [[nodiscard]] std::string myHandshakePayload() const;
    // Whether a peer's handshake text is well formed and carries this node's
    // consensus hash; with `noteHeight` an accepted height is recorded.
    // `isAck` only names the message in the log lines.
    [[nodiscard]] bool processHandshake(const std::string& text, const std::string& peerKey, bool isAck,
                                        bool noteHeight);
    // Sends up to 20 IPs of verified connections as PEER_LIST; nothing when there are none.
    void sendPeerList(int socket);
    // A socket to the peer's IP at this node's port whose handshake passed,
    // owned by the caller, who closes it with closeRequestSocket; -1 on any
    // failure and once the node is stopping, with errno saying why:
    // ETIMEDOUT (the dial or the answer timed out), ECONNRESET (the peer went
    // away), EPROTO (anything but an accepted HELLO_ACK), ECANCELED
    // (stopping), or the error of the failed call.
    [[nodiscard]] int connectVerifiedRequestSocket(const std::string& peerKey, int timeoutSeconds);
    // The body of a connection thread: serves `fd` until it ends, then
    // removes the peer from the tables and closes the socket. Never throws.
    void handleClient(int fd, const std::string& key, bool inbound);
    // The same with the handlers of `table`.
    void serveConnection(int fd, const std::string& key, bool inbound, const MessageDispatchTable& table);
    // Removes an ended connection from every table, unless its key now names another socket.
    void forgetConnection(const PeerConnection& connection);

    // ---- One-shot requests (calling thread; no network lock) ---------------------------
    // The raw block at `height` asked for on an open one-shot socket; empty on any failure.
    [[nodiscard]] std::string requestBlockByIndexOnSocket(int socket, const std::string& peerKey, int32_t height);
    // The peer's tip height and hash; (-1, empty) on any failure.
    [[nodiscard]] std::pair<int32_t, std::string> requestPeerLatestBlockInfo(const std::string& peerKey);
    // The highest height the peer's branch shares with the local chain; -1
    // when none is found, the peer fails to answer or the search runs out of
    // probes or time.
    [[nodiscard]] int32_t findCommonAncestorWithPeer(const std::string& peerKey, int32_t localTip, int32_t peerHeight);

    // ---- Per-IP rate limit --------------------------------------------------------
    // Charges `cost` to the bucket of the bare IP; false when the message must be dropped.
    [[nodiscard]] bool allowMessageFrom(const std::string& ip, double cost);

    // ---- Peer heights and block download ------------------------------------------
    void notePeerHeight(const std::string& peerKey, int32_t height);  // negative heights are ignored
    // Records that a block of the peer at `height` extended the local tip.
    void noteDeliveredBlock(const std::string& peerKey, int32_t height);
    // Forgets the peer's height and the blocks it delivered.
    void removePeerHeight(const std::string& peerKey);
    void recalculateBestHeight();
    [[nodiscard]] int32_t getPeerHeight(const std::string& peerKey) const;  // -1 when unknown
    // The highest height claimed by a peer that delivered the block at
    // `localTip` or above it; -1 when no such peer claims one. A claim that
    // no delivered block backs is left out.
    [[nodiscard]] int32_t backedPeerHeight(int32_t localTip) const;
    // One empty GET_LATEST_BLOCK_INFO per connected IP, at most once per 2 s.
    void probeLatestHeights();
    // Asks the peer (or another connection of its IP) for blocks from `start`;
    // true when sent or when the same request is still fresh.
    bool requestBlocksFromIndex(const std::string& peerKey, int32_t start);
    void rejectPeerBranch(const std::string& peerKey, int32_t height);
    [[nodiscard]] bool isPeerBranchRejected(const std::string& peerKey) const;
    // True while a batch request younger than 60 s awaits its answer; clears stale flags on the way.
    [[nodiscard]] bool anySyncInFlight();
    // Reports the sync standing; true when the local chain is not empty.
    [[nodiscard]] bool isInSyncWithNetwork();
    // Asks one random suitable peer for blocks from `start`; the requests sent (0 or 1).
    size_t requestParallelSync(int32_t start);
    // The blocks to ask of `peerKey` per batch: its own tuned size, else `adaptiveBatchSize`.
    [[nodiscard]] int32_t batchSizeFor(const std::string& peerKey) const;

    // ---- Chain-data messages (connection thread) -------------------------------------
    // Each serves one message of the peer on `fd` (peer key `key`) and
    // answers on the same socket; a refusal is a log line and, where the
    // protocol says so, an error answer. None holds a network lock while the
    // chain state is called.
    void handlePing(int fd, const std::string& key);
    void handlePingAck(const std::string& key);  // a PING_ACK without a recorded PING is ignored
    void handleTransaction(int fd, const std::string& key, const std::string& payload);
    // `lastCheckpointSent` is the connection's clock of its last checkpoint answer.
    void handleGetLatestBlockInfo(int fd, const std::string& key, bool verified, NetTime& lastCheckpointSent,
                                  const std::string& payload);
    void handleInv(int fd, const std::string& key, const std::string& payload);
    void handleGetData(int fd, const std::string& key, const std::string& payload);
    void handleGetBlockByIndex(int fd, const std::string& key, const std::string& payload);
    void handleGetBlocksFromIndex(int fd, const std::string& key, const std::string& payload);
    void handleRejectBlock(const std::string& key, const std::string& payload);
    // Adds the canonical form of up to 20 announced addresses to the address
    // book, never one of this node's own, a banned or connected one, or one no
    // node can be reached at.
    void handlePeerList(const std::string& key, const std::string& payload);

    // ---- Received blocks, tip reports and block batches (connection thread) ----------
    // BLOCK_DATA_LZ4: one pushed block; a payload that cannot be unpacked or
    // decoded is answered with REJECT_BLOCK and its reason.
    void handleBlockDataLz4(int fd, const std::string& key, const std::string& payload);
    // BLOCKS_DATA_LZ4: a batch imported entry by entry, then the next request
    // to the peer; a malformed container is logged and dropped.
    void handleBlocksDataLz4(int fd, const std::string& key, const std::string& payload);
    // LATEST_BLOCK_INFO_RESPONSE: the peer's tip and, after our tag, its checkpoint.
    void handleLatestBlockInfoResponse(PeerConnection& connection, const std::string& payload);
    // Whether `block` sits at the chain size on top of the current tip.
    [[nodiscard]] bool directlyExtendsTip(const Block& block) const;
    // Repairs the active state before a refused extension of the tip is
    // retried; true only when the repair changed the state. Skipped while an
    // earlier repair found memory consistent at the same tip hash.
    [[nodiscard]] bool repairStateForRetry();
    // Records that the peer's branch up to `branchTip` leaves ours after `ancestor`.
    void writeForkRecord(const std::string& key, int32_t branchTip, int32_t ancestor);
    // The highest height shared with the peer's branch, or -1.
    [[nodiscard]] int32_t commonAncestorFor(const std::string& key, int32_t localTip, int32_t peerTip);

    // ---- Light-client services (connection thread) ------------------------------------
    void handleGetUtxoSnapshot(int fd, const std::string& key);
    void handleUnsolicitedSnapshot(const std::string& key);
    void handleGetHeaders(int fd, const std::string& key, const std::string& payload);
    void handleGetMerkleProof(int fd, const std::string& key, const std::string& payload);
    void handleGetTxStatus(int fd, const std::string& key, const std::string& payload);
    // Answers ADDRESS_HISTORY, or REQUEST_ERROR when busy, malformed or paged too far.
    void handleGetAddressHistory(int fd, const std::string& key, const std::string& payload);
    // A malformed request costs `ip` a strike and gets no answer; an answer
    // above the 64 KiB frame cap is refused with a line before it is built.
    void handleGetMempoolAddressState(int fd, const std::string& key, const std::string& ip,
                                      const std::string& payload);

    // ---- Light-wallet client (calling thread; one-shot sockets) ---------------------------
    // Brings the light-wallet UTXO set to the block at `height` after a quorum
    // of peers (one per IP, at most five) reported it and one of them proved
    // its header chain. True when the local chain or the light-wallet state
    // covers `height` afterwards; false for a negative height, a refresh
    // already running, less than 30 s since the last one, no peer to ask, no
    // proven quorum or no installable snapshot.
    [[nodiscard]] bool refreshLightWalletState(int height);
    // The decompressed snapshot bytes of that peer; empty on any failure.
    [[nodiscard]] std::string requestUtxoSnapshot(const std::string& peerKey);
    // Whether `anchor` sits at `height` on a valid proof-of-work chain: the
    // local block's hash when the local chain holds that height, else every
    // header from the local tip up to it fetched from `peerKey` and checked;
    // the peer's answers have a bounded time for the whole download, which
    // grows with the headers it needs.
    // `outWork` (may be null) is emptied, and receives the decimal cumulative
    // work only when downloaded headers proved the anchor. Every failure,
    // a malformed header or anchor included, is false.
    [[nodiscard]] bool verifyHeaderChainForLightWallet(const std::string& peerKey, int height, const Block& anchor,
                                                       std::string* outWork);

    // ---- Listeners, admission, dialling and lifecycle --------------------------------
    // Opens the IPv6 (dual-stack) listener and, only when that one does not
    // take IPv4 as well, the IPv4 listener, each with its thread; called once.
    void startListening(const ListenCallback& callback);
    // Clears `networkRunning`, closes the listeners and joins their threads.
    void stopListening();
    // Forgets the verified sets, the pings awaited and the runtime records,
    // each under its own lock: what every dropped connection leaves behind.
    void clearVerifiedPeerState();
    // Stops everything: listeners, connection threads (waited for), one-shot
    // sockets; detaches from the chain state. Safe to call again.
    void stop();
    // The first step of stop, for a caller that must join a dialling thread
    // before it stops the rest: clears `networkRunning` and shuts down every
    // dial and one-shot socket open now, so that a thread blocked on one
    // returns at once and no new one opens. Safe to repeat.
    // Takes: requestSocketsMutex.
    void interruptOutboundRequests();
    // A bound, listening socket of `family` on `port`, or -1 after one line.
    [[nodiscard]] int createListenSocket(int family, uint16_t port);
    // Body of a listener thread: accepts and admits until the node stops.
    void listenLoopOn(int listenSocket);
    // Admits a connection into the tables within the limits (125 in all, 80
    // inbound, 45 outbound, 3 per IP, one per key); false, with nothing
    // changed, when refused or once the node is stopping. Writes no line.
    [[nodiscard]] bool registerConnection(const std::string& key, const std::string& ip, int socket, bool inbound);
    // Starts the detached connection thread that serves and then closes `socket`;
    // a failure to start it passes the exception on.
    void startPeerHandler(int socket, const std::string& key, bool inbound);
    // Undoes the registration of a connection whose thread could not start
    // (when the table still maps `key` to `socket`) and closes the socket.
    void forgetUnservedConnection(const std::string& key, int socket, bool inbound);
    // Dials `host` (a numeric address) on `port`, sends HELLO and admits the
    // connection; refuses loopback, unspecified, multicast, broadcast and own
    // addresses. Every failure writes one line.
    void connectToPeer(const std::string& host, int port);
    // Drops every connection and dials the former peers again on port 9999.
    void forceReconnectSyncPeers();
    // A TCP socket of `family` for a one-shot request, recorded so that stop
    // can shut it down; -1 (errno ECANCELED) once the node is stopping.
    [[nodiscard]] int openRequestSocket(int family);
    // Forgets and closes a socket of openRequestSocket.
    void closeRequestSocket(int socket);
    // One UPnP attempt to have the local gateway forward `port` (TCP) to this
    // host; returns when it succeeded or failed, each outcome one line.
    // Searches nothing while ORVANE_NO_UPNP is set. Reads only `port`.
    void mapPort();

    // ---- Broadcast and the best-peer loop --------------------------------------------
    // Announces the tip, then offers it to peers at least 10 blocks behind.
    void broadcastLatestBlockToPeers();
    // Sends the tip information to at most 3 peers at least 10 blocks below
    // `height`, unless the tip is no longer at `height`.
    void offerBlocksToPeersBehind(int32_t height);
    void pingAllPeers();
    // Whether some connection is registered and no peer that delivered the
    // local tip claims a greater height (backedPeerHeight).
    [[nodiscard]] bool amITheBestPeer() const;
    void startBestPeerBroadcastSystem();
    // Wakes the thread from its start delay or sleep and joins it.
    void stopBestPeerBroadcastSystem();
    void bestPeerBroadcastLoop();
    // One cycle of the loop without its sleep: relay pass, re-probe and
    // best-peer check, judged against `now`.
    void runBestPeerCycle(BestPeerLoopState& state, NetTime now);
    // One deferred transaction to one connection, only while `key` still
    // names the session `session`; a failed write shuts the socket down.
    [[nodiscard]] bool sendDeferredRelayToSession(const std::string& key, uint64_t session,
                                                  const std::string& payload);

    // ---- Members, in the design's declaration order --------------------------------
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
    std::map<std::string, int> connectionsPerIp;                   // connectionsMutex; at most 3
    uint64_t inboundCount = 0;                                     // connectionsMutex; at most 80
    uint64_t outboundCount = 0;                                    // connectionsMutex; at most 45
    std::unordered_map<std::string, TokenBucket> rateBuckets;      // rateMutex; at most 4096
    std::optional<NetTime> lastRatePrune;                          // rateMutex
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

    // ---- Members beyond the design's table ------------------------------------------
    OwnAddresses ownAddresses;             // the addresses that reach this node itself; own mutex
    std::mutex requestSocketsMutex;
    std::set<int> requestSockets;          // requestSocketsMutex; one-shot sockets open now
    AddressBook addressBook;               // peers.wpk and what the node learned of its addresses; own mutex
    // Block batches and history pages built and not yet written; own mutex.
    orvane::net::AnswerBudget answerBudget{orvane::net::kAnswerBudgetLimit, orvane::net::kAnswerSharePerIp};
    // Snapshot answers built and not yet written, one per tip; own mutex.
    orvane::net::SharedSnapshotAnswers snapshotAnswers{orvane::net::kSnapshotAnswerLimit};
};
