// The blocks peers offer as the anchor of a light-wallet refresh, grouped by
// what they claim (height, hash, state root), with the rules that judge them:
// which answer may vote, the quorum, agreement with an installed state and
// the choice of the winner. Local to one refresh on the calling thread; pure
// functions, no lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "consensus/Block.h"

// One distinct claimed block and the peers that claimed it. Peers that
// claim the same hash and state root may still send different blocks (a
// copy with another timestamp proves nothing), so each peer's own block is
// kept and checked against that peer's header chain.
struct AnchorCandidate {
    Block block;                              // as verifiedPeer returned it; before that, as the first peer did
    std::vector<std::string> peers;           // peer keys that reported it, in the order asked
    std::map<std::string, Block> reported;    // each peer's block as that peer returned it
    boost::multiprecision::cpp_int work = 0;  // of the verified header chain; 0 until verified
    std::string verifiedPeer;                 // the peer whose header chain verified it; empty until then
};

// The peers a refresh may ask, one vote each: the first key of each network
// group (orvane::networkGroup of the key's IP), in the order given. Hosts in
// one group are one operator, whose many addresses must not make a quorum.
[[nodiscard]] std::vector<std::string> oneKeyPerNetworkGroup(const std::vector<std::string>& keys);

// Keyed by anchorCandidateKey; the map order breaks the last tie.
using AnchorCandidates = std::map<std::string, AnchorCandidate>;

// The height in decimal, the block's hash and its state root, joined by colons.
[[nodiscard]] std::string anchorCandidateKey(int height, const Block& block);

// Counts `peer`'s report of `block` towards the candidate of its key,
// keeping the block as that peer sent it.
void addAnchorReport(AnchorCandidates& candidates, int height, const std::string& peer, Block block);

// Whether a block a peer returned for `height` may vote: its index is the
// height, its hash and state root have 64 characters, its version is 1 and
// its Merkle root is the one its transactions give. Throws what computing
// the Merkle root throws.
[[nodiscard]] bool isConsistentAnchor(const Block& block, int height);

// Peers that must report a candidate for it to take part: 1 when one peer was asked, else 2.
[[nodiscard]] size_t anchorQuorum(size_t peersAsked);

// Whether the candidates that reach the quorum confirm an installed state:
// at least one has its block hash and UTXO root and none has another block.
[[nodiscard]] bool confirmsInstalledState(const AnchorCandidates& candidates, size_t quorum,
                                          const std::string& blockHash, const std::string& utxoRoot);

// The verified candidate with the most work, then the most peers, then the
// first in key order; null when none was verified.
[[nodiscard]] const AnchorCandidate* chooseAnchorWinner(const AnchorCandidates& candidates);

// The value of a run of decimal digits; 0 for any other text.
[[nodiscard]] boost::multiprecision::cpp_int parseAnchorWork(const std::string& text);
