/*
 * Keeps a height-ordered map of headers in step with a moving tip. follow must run first with the
 * current tip: it cuts or clears the map, and find and remember then work against that tip.
 * Heights may be missing between held headers, since remember fills them in one at a time.
 */
#include "chain/RecentHeaders.h"

#include <algorithm>

// A reach below 1 becomes 1; with 0, dropBelowReach would erase the tip itself.
RecentHeaders::RecentHeaders(int32_t reach) : reach_(std::max<int32_t>(reach, 1)) {}

void RecentHeaders::follow(const Block& tip) {
    if (tip.index < 0) {
        headers_.clear();
        tip_ = -1;
        return;
    }
    const auto held = headers_.find(tip.index);
    const bool tipHeld = held != headers_.end() && held->second.hash == tip.hash &&
                         held->second.previousHash == tip.previousHash && held->second.timestamp == tip.timestamp;
    if (tipHeld) {
        if (tip_ == tip.index) return;  // the usual case: nothing moved since the last use
        // A rewind: with 10 to 15 held and the tip now 12, 13 to 15 go.
        headers_.erase(std::next(held), headers_.end());
    } else {
        const auto parent = tip.index > 0 ? headers_.find(tip.index - 1) : headers_.end();
        if (parent != headers_.end() && parent->second.hash == tip.previousHash) {
            // Also removes a replaced sibling at the tip's height, which emplace below would not
            // overwrite.
            headers_.erase(std::next(parent), headers_.end());
        } else {
            headers_.clear();
        }
        headers_.emplace(tip.index, Header{tip.hash, tip.previousHash, tip.timestamp});
    }
    // Must precede dropBelowReach, which computes its bound from tip_.
    tip_ = tip.index;
    dropBelowReach();
}

const RecentHeaders::Header* RecentHeaders::find(int32_t height) const {
    const auto it = headers_.find(height);
    // The pointer stays valid until follow erases that entry; later insertions do not move map
    // nodes.
    return it == headers_.end() ? nullptr : &it->second;
}

bool RecentHeaders::remember(int32_t height, const Block& block) {
    // With tip 100 and reach 10, heights 91 to 100 pass and 90 is refused.
    if (tip_ < 0 || height < 0 || height > tip_ || height <= tip_ - reach_ || block.index != height) return false;
    if (headers_.contains(height)) return false;
    // Only a block of the chain the held headers belong to may join them.
    if (const auto above = headers_.find(height + 1);
        above != headers_.end() && above->second.previousHash != block.hash) {
        return false;
    }
    // A neighbour that is not held leaves its link unchecked, so reading downwards from the tip
    // ties each block to the one above.
    if (const auto below = height > 0 ? headers_.find(height - 1) : headers_.end();
        below != headers_.end() && below->second.hash != block.previousHash) {
        return false;
    }
    headers_.emplace(height, Header{block.hash, block.previousHash, block.timestamp});
    return true;
}

void RecentHeaders::dropBelowReach() {
    // tip_ >= 0 and reach_ >= 1: no overflow.
    headers_.erase(headers_.begin(), headers_.lower_bound(tip_ - reach_ + 1));
}
