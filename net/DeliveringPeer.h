// The peer whose block batch the calling thread is importing. The chain
// state asks the network node, on the thread that accepts a block, whether
// the node is still catching up (and so need not announce the block); only
// the peer that delivered the block can say so, by its own claimed height.
// A scope marks its thread for the length of one batch import; no lock, the
// mark is the thread's own.
#pragma once

#include <string>

class OrvaneNode;

class DeliveringPeerScope {
public:
    // Marks the calling thread as importing a batch of `peerKey` for `net`;
    // both must outlive the scope.
    DeliveringPeerScope(const OrvaneNode& net, const std::string& peerKey) noexcept;
    ~DeliveringPeerScope();
    DeliveringPeerScope(const DeliveringPeerScope&) = delete;
    DeliveringPeerScope& operator=(const DeliveringPeerScope&) = delete;

    // The key of the peer whose batch the calling thread imports for `net`; null outside such an import.
    [[nodiscard]] static const std::string* current(const OrvaneNode& net) noexcept;

private:
    const OrvaneNode* previousNet_;
    const std::string* previousKey_;
};
