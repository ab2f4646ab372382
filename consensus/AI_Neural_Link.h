// ChainGuardNeural: the node's advisory ChainGuard model. The chain state owns
// the one instance (a unique_ptr), trains it block by block from its
// ChainGuard thread and lets the network node ask it for request tags and
// checkpoints and offer it the checkpoints peers send. One mutex, `mutex`,
// guards every member; it is taken after the chain state's chainMutex, and
// nothing outside the model is called while it is held. Offers and
// comparisons only count: the model never adopts another node's state.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "consensus/ChainGuardProfile.h"
#include "consensus/ChainGuardRules.h"
#include "consensus/ChainGuardState.h"
#include "consensus/ChainGuardTraining.h"

class ChainGuardNeural {
public:
    // The copy of the model's standing that callers read.
    struct Status {
        bool ready = false;                    // reset succeeded; the model may be used
        bool caughtUp = false;                 // set by the driver once it trained on the tip
        bool storedCheckpointMatched = false;  // the node's own stored checkpoint equalled the recomputed one
        uint32_t height = 0;                   // last block trained on; 0 after a reset
        uint32_t sampleCount = 0;
        uint32_t epochs = 0;
        uint32_t lastEpochHeight = 0;
        uint64_t lastLoss = 0;
        uint64_t matches = 0;            // peer checkpoints equal to ours at their height
        uint64_t mismatches = 0;         // checkpoints that differ from ours at their height
        uint64_t pendingCandidates = 0;  // offers queued for heights not reached yet
        std::string tipHash;             // last block trained on; the genesis hash after a reset
        std::string stateHash;           // the digest that closes the current checkpoint
        std::string profileHash;
        std::string error;  // last error; empty when none
    };

    // A well-formed checkpoint queued until the model reaches its height.
    struct Candidate {
        uint32_t height = 0;
        std::string checkpoint;
        bool trusted = false;  // from the node's own store rather than a peer
    };

    static constexpr size_t HISTORY_LIMIT = 256;
    static constexpr size_t CANDIDATE_LIMIT = 4;
    // How far ahead of the model a peer's checkpoint may be and still be queued.
    static constexpr uint32_t UNTRUSTED_LOOKAHEAD = 4096;

    // Resets the model. Returns false, with `ready` false and the reason in the
    // status `error`, when the rules or initial state do not match the chain's
    // identity values or the digest cannot be computed.
    [[nodiscard]] bool initialize();

    // Back to the initial state at the genesis block, the height-0 checkpoint
    // published and peer statistics cleared. Throws what profileHash() throws,
    // and then leaves the model as it was.
    void reset();

    // One training step on block `blockHash` at `height`. Returns false and
    // changes nothing unless the model is ready, `height` is the next height,
    // `prevHash` is the current tip, `blockHash` is 64 lowercase hex
    // characters and every feature lies in 0..1024.
    [[nodiscard]] bool advance(const std::array<int, 8>& features, uint32_t height, const std::string& prevHash,
                               const std::string& blockHash);

    // A copy of the status.
    [[nodiscard]] Status status() const;

    void setCaughtUp(bool caughtUp);

    // Records an error and clears `caughtUp`; `ready` is kept. checkpoint()
    // stays empty until the next successful step.
    void setError(const std::string& text);

    // The current 1352-byte checkpoint; empty when the model is not ready or has an error.
    [[nodiscard]] std::string checkpoint() const;

    // Compares a checkpoint with our own at its height, or queues it for a
    // height not reached yet. Returns false when it is malformed, for another
    // profile, more than UNTRUSTED_LOOKAHEAD ahead (untrusted only), for a
    // height out of the history, when the queue is full, or when the model is
    // not ready. Throws what profileHash() throws.
    [[nodiscard]] bool offerCheckpoint(const std::string& checkpoint, bool trusted);

    // The 64-character profile hash of this program, computed once per process.
    // Throws std::runtime_error when the built-in digests do not match the rules
    // (nothing is cached then; the next call computes again).
    [[nodiscard]] static const std::string& profileHash();

    // "CGAI/1/" and the profile hash: what a node sends to ask a peer for its checkpoint.
    [[nodiscard]] static std::string requestTag();

private:
    // Records a built checkpoint as the current one, in the history, and in the status.
    void publishLocked(std::string record);
    // Compares and drops the candidates whose height has been reached.
    void verifyCandidatesLocked();
    // Counts an offered record against our own at its height; false when the
    // history holds no record of that height.
    bool compareWithHistoryLocked(uint32_t height, const std::string& record, bool trusted);

    mutable std::mutex mutex;
    ChainGuardV1::State state;                                // mutex
    Status currentStatus;                                     // mutex
    std::string currentCheckpoint;                            // mutex
    std::deque<std::pair<uint32_t, std::string>> history;     // mutex; oldest first, one per height
    std::deque<Candidate> candidates;                         // mutex; arrival order
};
