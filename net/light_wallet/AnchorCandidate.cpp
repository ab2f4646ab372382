/*
 * Sorts the blocks that peers report into groups with the same claim, then judges the groups. The
 * functions share only the candidate map, which the caller owns and passes in. addAnchorReport
 * fills each candidate's block and peers; work and verifiedPeer stay at their defaults until the
 * caller sets them, and chooseAnchorWinner passes over a candidate whose verifiedPeer is empty.
 */
#include "net/light_wallet/AnchorCandidate.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/NetworkGroup.h"
#include "net/PeerKeys.h"

namespace {

constexpr size_t kHashTextLength = 64;

}  // namespace

std::vector<std::string> oneKeyPerNetworkGroup(const std::vector<std::string>& keys) {
    std::vector<std::string> chosen;
    std::set<std::string> groups;
    for (const std::string& key : keys) {
        const std::string ip = keyToIp(key);
        // insert().second is true only for a group not seen before, so a later key of that group
        // is dropped. A key that yields no IP is dropped before it can claim a group.
        if (!ip.empty() && groups.insert(orvane::networkGroup(ip)).second) chosen.push_back(key);
    }
    return chosen;
}

std::string anchorCandidateKey(int height, const Block& block) {
    return std::to_string(height) + ":" + block.hash + ":" + block.stateRoot;
}

void addAnchorReport(AnchorCandidates& candidates, int height, const std::string& peer, Block block) {
    AnchorCandidate& candidate = candidates[anchorCandidateKey(height, block)];
    if (candidate.peers.empty()) candidate.block = block;
    // A peer must report once per candidate: a repeat would count here again, while
    // insert_or_assign only replaces its block.
    candidate.peers.push_back(peer);
    candidate.reported.insert_or_assign(peer, std::move(block));
}

bool isConsistentAnchor(const Block& block, int height) {
    return block.index == height && block.hash.size() == kHashTextLength &&
           block.stateRoot.size() == kHashTextLength && block.version == 1 &&
           block.calculateMerkleRoot() == block.getMerkleRoot();
}

// Asking 0 peers also gives 2, which no candidate can then reach.
size_t anchorQuorum(size_t peersAsked) { return peersAsked == 1 ? 1 : 2; }

bool confirmsInstalledState(const AnchorCandidates& candidates, size_t quorum, const std::string& blockHash,
                            const std::string& utxoRoot) {
    bool agreed = false;
    for (const auto& [key, candidate] : candidates) {
        if (candidate.peers.size() < quorum) continue;
        if (candidate.block.hash != blockHash || candidate.block.stateRoot != utxoRoot) return false;
        agreed = true;
    }
    return agreed;
}

const AnchorCandidate* chooseAnchorWinner(const AnchorCandidates& candidates) {
    const AnchorCandidate* winner = nullptr;
    for (const auto& [key, candidate] : candidates) {
        if (candidate.verifiedPeer.empty()) continue;
        // Strict comparisons keep the earlier key on a full tie.
        if (winner == nullptr || candidate.work > winner->work ||
            (candidate.work == winner->work && candidate.peers.size() > winner->peers.size())) {
            winner = &candidate;
        }
    }
    return winner;
}

boost::multiprecision::cpp_int parseAnchorWork(const std::string& text) {
    // Emptiness is tested apart because all_of is true for an empty range.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    return boost::multiprecision::cpp_int(text);
}
