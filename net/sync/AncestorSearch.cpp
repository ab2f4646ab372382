/*
 * Finds the highest height where a peer's blocks and the local ones agree, asking a callback about
 * one height at a time. Both phases probe through the same LimitedProbe, so the backward steps and
 * the halving share one count and one deadline. The halving relies on agreement at one height
 * meaning agreement at every lower one.
 */
#include "net/sync/AncestorSearch.h"

#include <algorithm>

namespace orvane::net {

namespace {

using Kind = AncestorSearchResult::Kind;

// The probe with the search's limits applied.
class LimitedProbe {
public:
    LimitedProbe(const std::function<ProbeAnswer(int32_t)>& probe, const NetTime& deadline, int maxProbes)
        : probe_(probe), deadline_(deadline), left_(maxProbes) {}

    // nullopt once the limits are spent.
    [[nodiscard]] std::optional<ProbeAnswer> operator()(int32_t height) {
        // Checked before a probe begins, so one that starts just in time may still end after the
        // deadline.
        if (left_ <= 0 || netSteadyNow() >= deadline_) return std::nullopt;
        --left_;
        return probe_(height);
    }

private:
    // Held by reference: the caller's function must outlive this object.
    const std::function<ProbeAnswer(int32_t)>& probe_;
    NetTime deadline_;
    int left_;
};

AncestorSearchResult outcome(Kind kind, int32_t height = -1) { return {kind, height}; }

}  // namespace

AncestorSearchResult searchCommonAncestor(int32_t start, const std::function<ProbeAnswer(int32_t)>& probe,
                                          const NetTime& deadline, int maxProbes) {
    LimitedProbe ask(probe, deadline, maxProbes);
    std::optional<ProbeAnswer> answer = ask(start);
    if (!answer) return outcome(Kind::OutOfTime);
    if (*answer == ProbeAnswer::NoAnswer) return outcome(Kind::NoAnswer);
    if (*answer == ProbeAnswer::Same) return outcome(Kind::Found, start);

    // Back from the start in doubling steps; the last step reaches block 0.
    int32_t hi = start;
    int32_t lo = -1;
    int32_t step = 1;
    const int32_t half = start / 2;
    while (lo < 0) {
        const int32_t candidate = start - step;
        const int32_t height = std::max(candidate, 0);
        answer = ask(height);
        if (!answer) return outcome(Kind::OutOfTime);
        if (*answer == ProbeAnswer::NoAnswer) return outcome(Kind::NoAnswer);
        if (*answer == ProbeAnswer::Same) {
            lo = height;
            break;
        }
        if (candidate <= 0) return outcome(Kind::GenesisDiffers);
        hi = height;
        // Steps count from the start, not from the last probe: start 100 asks 99, 98, 96, 92, 84,
        // 68, 36, then 0. Doubling only below half keeps the step under start, so it cannot
        // overflow.
        step = step < half ? 2 * step : start;
    }

    // lo is shared and hi differs: halve the gap between them.
    while (hi - lo > 1) {
        // The gap is at least 2 here, so mid lies strictly between the ends and each round narrows
        // it: 36 and 68 give 52.
        const int32_t mid = lo + (hi - lo) / 2;
        answer = ask(mid);
        if (!answer) return outcome(Kind::OutOfTime);
        if (*answer == ProbeAnswer::NoAnswer) return outcome(Kind::NoAnswer);
        (*answer == ProbeAnswer::Same ? lo : hi) = mid;
    }
    return outcome(Kind::Found, lo);
}

}  // namespace orvane::net
