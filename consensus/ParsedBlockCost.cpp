/*
 * Keeps charged_ at or below ceiling_, and with a grant also at or below granted_, by updating the
 * count last.
 */
#include "consensus/ParsedBlockCost.h"

#include <algorithm>

void ParsedBlockCost::charge(uint64_t bytes) {
    // Subtracting avoids the overflow that charged_ + bytes could have.
    if (bytes > ceiling_ - charged_) {
        throw std::runtime_error("ATTACK_DETECTED: decoded block objects exceed " + std::to_string(ceiling_) +
                                 " bytes for their encoding");
    }
    const uint64_t wanted = charged_ + bytes;
    if (grant_ && wanted > granted_) {
        // With a ceiling of 3000000 and steps of 1048576, the third request asks for the remaining
        // 902848.
        const uint64_t more = std::min(std::max(wanted - granted_, step_), ceiling_ - granted_);
        if (!grant_(more)) throw ParsedCostRefused("no room to decode the block's objects");
        granted_ += more;
    }
    charged_ = wanted;
}
