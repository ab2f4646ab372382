// The newest headers of the active chain (height, hash, parent hash and
// timestamp), kept in memory so that the median time past of a new block and
// the retarget read and decode no stored block. The run follows the tip
// lazily: every use hands in the current tip first, and a run that does not
// lead to it is cut back or dropped, never trusted. Node owns one and guards
// it with chainMutex; it has no lock of its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "consensus/Block.h"

class RecentHeaders {
public:
    struct Header {
        std::string hash;
        std::string previousHash;
        int64_t timestamp = 0;
    };

    // Holds at most the `reach` heights tip - reach + 1 .. tip (reach >= 1).
    explicit RecentHeaders(int32_t reach);

    // Makes the run end at `tip` (index -1, an empty chain, empties it). A run
    // that holds the tip already keeps what lies below it (a rewind onto a
    // held block drops only what was above); one that holds the tip's parent
    // keeps that parent and what lies below (a new block, or a switch to a
    // sibling); any other run is dropped. The tip itself is taken from `tip`.
    void follow(const Block& tip);

    // The header held at `height`, or null.
    [[nodiscard]] const Header* find(int32_t height) const;

    // Keeps the header of `block`, read from the store at `height` of the
    // active chain, when that height lies within the reach below the tip and
    // the block links with the held headers next to it; false when it is
    // not kept (the caller still answers with the block it read).
    bool remember(int32_t height, const Block& block);

    [[nodiscard]] size_t size() const noexcept { return headers_.size(); }
    [[nodiscard]] int32_t tipHeight() const noexcept { return tip_; }

private:
    void dropBelowReach();

    int32_t reach_;
    int32_t tip_ = -1;                     // the height of the tip followed last; -1: none
    std::map<int32_t, Header> headers_;    // by height; every one an ancestor of the tip or the tip
};
