/*
 * Trains a model state block by block and keeps a serialised record for each recent height,
 * against which offered records are compared byte for byte. A reset publishes the record of height
 * 0, and each accepted step publishes the next one and then settles the queued offers it has
 * reached. Offers at or below the current height are compared at once, later ones wait in the
 * queue. Methods whose names end in Locked expect the caller to hold the mutex.
 */
#include "consensus/AI_Neural_Link.h"

#include <algorithm>
#include <exception>

#include "consensus/ChainIdentity.h"

bool ChainGuardNeural::initialize() {
    try {
        reset();
        return true;
    } catch (const std::exception& error) {
        // Unwinding has already released any lock reset() held, so taking this non-recursive mutex
        // again cannot deadlock.
        std::lock_guard lock(mutex);
        currentStatus.ready = false;
        currentStatus.error = error.what();
        return false;
    }
}

void ChainGuardNeural::reset() {
    // Everything that can throw comes first, so a failure leaves the model untouched.
    const std::string& profile = profileHash();
    const ChainGuardV1::State initial{};
    std::string record = ChainGuardV1::encodeCheckpoint(profile, 0, ChainIdentity::GENESIS_HASH, initial);

    std::lock_guard lock(mutex);
    state = initial;
    // A fresh Status also puts the height back to 0 and clears the error and the counters. It must
    // be in place before publishLocked, which files the record under the status height.
    currentStatus = Status{};
    currentStatus.ready = true;
    currentStatus.profileHash = profile;
    currentStatus.tipHash = ChainIdentity::GENESIS_HASH;
    currentCheckpoint.clear();
    history.clear();
    candidates.clear();
    publishLocked(std::move(record));
}

bool ChainGuardNeural::advance(const std::array<int, 8>& features, uint32_t height, const std::string& prevHash,
                               const std::string& blockHash) {
    std::lock_guard lock(mutex);
    if (!currentStatus.ready) return false;
    // The sum is taken in 64 bits so that a model at height 4294967295 does not wrap round and
    // accept height 0.
    if (uint64_t{height} != uint64_t{currentStatus.height} + 1) return false;
    if (prevHash != currentStatus.tipHash) return false;
    if (!ChainGuardV1::isLowerHex64(blockHash)) return false;
    if (!ChainGuardV1::featuresInRange(features)) return false;

    // Train a copy and build its checkpoint before touching the model, so a
    // digest failure cannot leave the state ahead of its published record.
    ChainGuardV1::State next = state;
    ChainGuardV1::trainStep(next, features, height);
    std::string record = ChainGuardV1::encodeCheckpoint(currentStatus.profileHash, height, blockHash, next);

    state = next;
    currentStatus.height = height;
    currentStatus.tipHash = blockHash;
    // Clearing the error lets checkpoint() return records again; caughtUp stays as it was until
    // setCaughtUp is called.
    currentStatus.error.clear();
    publishLocked(std::move(record));
    // This must follow publishing: an offer for height 10 queued while the model stood at 9 needs
    // our own record of height 10 in the history.
    verifyCandidatesLocked();
    return true;
}

ChainGuardNeural::Status ChainGuardNeural::status() const {
    std::lock_guard lock(mutex);
    return currentStatus;
}

void ChainGuardNeural::setCaughtUp(bool caughtUp) {
    std::lock_guard lock(mutex);
    currentStatus.caughtUp = caughtUp;
}

void ChainGuardNeural::setError(const std::string& text) {
    std::lock_guard lock(mutex);
    currentStatus.caughtUp = false;
    currentStatus.error = text;
}

std::string ChainGuardNeural::checkpoint() const {
    std::lock_guard lock(mutex);
    // After setError the last record is still stored but withheld, until a successful step or a
    // reset clears the error.
    if (!currentStatus.ready || !currentStatus.error.empty()) return {};
    return currentCheckpoint;
}

bool ChainGuardNeural::offerCheckpoint(const std::string& checkpoint, bool trusted) {
    // The format checks and the digest run before the lock, so a flood of
    // offers cannot hold up training.
    const auto height = ChainGuardV1::wellFormedCheckpointHeight(checkpoint, profileHash());
    if (!height) return false;

    std::lock_guard lock(mutex);
    if (!currentStatus.ready) return false;
    // With the model at height 100, a peer's offer for 4196 can still be queued and one for 4197
    // is refused. The 64-bit sum keeps the bound from wrapping near the top of the range.
    if (!trusted && uint64_t{*height} > uint64_t{currentStatus.height} + UNTRUSTED_LOOKAHEAD) return false;
    if (*height > currentStatus.height) {
        if (candidates.size() >= CANDIDATE_LIMIT) return false;
        // An identical record already waiting is reported as accepted without a second entry, so a
        // repeated offer is counted once when its height is reached.
        const bool queued = std::any_of(candidates.begin(), candidates.end(),
                                        [&](const Candidate& candidate) { return candidate.checkpoint == checkpoint; });
        if (queued) return true;
        candidates.push_back(Candidate{*height, checkpoint, trusted});
        // The new entry lies above the current height and stays queued; the call brings
        // pendingCandidates up to date.
        verifyCandidatesLocked();
        return true;
    }
    return compareWithHistoryLocked(*height, checkpoint, trusted);
}

const std::string& ChainGuardNeural::profileHash() {
    // A function-local static: initialised once even under concurrent first
    // calls, and left uninitialised (to be tried again) when the computation throws.
    static const std::string profile =
        ChainGuardV1::profileHashFor(ChainIdentity::AI_RULES, ChainIdentity::AI_INITIAL_STATE,
                                     ChainIdentity::GENESIS_HASH, ChainIdentity::EXPECTED_CONSENSUS_HASH);
    return profile;
}

std::string ChainGuardNeural::requestTag() {
    return "CGAI/1/" + profileHash();
}

// Callers set state and the status height first, since both are read here. The record is copied
// into the history before it is moved into currentCheckpoint, as the move leaves it unspecified.
void ChainGuardNeural::publishLocked(std::string record) {
    currentStatus.stateHash = record.substr(ChainGuardV1::CHECKPOINT_DIGEST_OFFSET);
    history.emplace_back(currentStatus.height, record);
    // One record is added per call, so dropping one is enough to keep the limit: publishing height
    // 256 after a reset drops height 0 and leaves 1 to 256.
    if (history.size() > HISTORY_LIMIT) history.pop_front();
    currentCheckpoint = std::move(record);
    currentStatus.sampleCount = state.sampleCount;
    currentStatus.epochs = state.epochs;
    currentStatus.lastEpochHeight = state.lastEpochHeight;
    currentStatus.lastLoss = state.lastLoss;
}

void ChainGuardNeural::verifyCandidatesLocked() {
    for (auto candidate = candidates.begin(); candidate != candidates.end();) {
        if (candidate->height > currentStatus.height) {
            ++candidate;
            continue;
        }
        // A reached height the history no longer holds counts nothing.
        (void)compareWithHistoryLocked(candidate->height, candidate->checkpoint, candidate->trusted);
        // erase returns the next element, so the loop advances without touching an invalidated
        // iterator.
        candidate = candidates.erase(candidate);
    }
    currentStatus.pendingCandidates = candidates.size();
}

bool ChainGuardNeural::compareWithHistoryLocked(uint32_t height, const std::string& record, bool trusted) {
    const auto own = std::find_if(history.begin(), history.end(),
                                  [height](const auto& entry) { return entry.first == height; });
    if (own == history.end()) return false;
    // A difference counts as a mismatch whether or not the offer is trusted. An equal trusted
    // record only sets a flag, which keeps matches a count of peer agreement.
    if (own->second != record) {
        ++currentStatus.mismatches;
    } else if (trusted) {
        currentStatus.storedCheckpointMatched = true;
    } else {
        ++currentStatus.matches;
    }
    return true;
}
