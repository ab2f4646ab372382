#include "chain/OrphanEviction.h"

#include <algorithm>
#include <unordered_map>

namespace {

struct Held {
    size_t blocks = 0;
    size_t bytes = 0;
};

// What is left of the pool while victims are chosen.
class PoolLoad {
public:
    PoolLoad(const std::vector<OrphanCandidate>& candidates, size_t maxBlocks, size_t maxBytes)
        : maxBlocks_(maxBlocks), maxBytes_(maxBytes) {
        for (const OrphanCandidate& candidate : candidates) {
            ++total_.blocks;
            total_.bytes += candidate.bytes;
            Held& held = bySource_[candidate.origin.source];
            ++held.blocks;
            held.bytes += candidate.bytes;
        }
    }

    [[nodiscard]] bool fits() const { return total_.blocks <= maxBlocks_ && total_.bytes <= maxBytes_; }

    [[nodiscard]] bool overShare(const std::string& source) const {
        if (source.empty()) return false;
        const Held& held = bySource_.at(source);
        return held.blocks > maxBlocks_ / kOrphanShareDivisor || held.bytes > maxBytes_ / kOrphanShareDivisor;
    }

    void remove(const OrphanCandidate& candidate) {
        Held& held = bySource_[candidate.origin.source];
        --held.blocks;
        held.bytes -= candidate.bytes;
        --total_.blocks;
        total_.bytes -= candidate.bytes;
    }

private:
    size_t maxBlocks_;
    size_t maxBytes_;
    Held total_;
    std::unordered_map<std::string, Held> bySource_;
};

}  // namespace

std::vector<std::string> chooseOrphanEvictions(std::vector<OrphanCandidate> candidates, size_t maxBlocks,
                                               size_t maxBytes) {
    PoolLoad load(candidates, maxBlocks, maxBytes);
    std::vector<std::string> victims;
    if (load.fits()) return victims;
    std::stable_sort(candidates.begin(), candidates.end(), [](const OrphanCandidate& a, const OrphanCandidate& b) {
        return a.origin.arrival < b.origin.arrival;
    });

    std::vector<bool> evicted(candidates.size(), false);
    const auto evict = [&](size_t i) {
        evicted[i] = true;
        load.remove(candidates[i]);
        victims.push_back(candidates[i].hash);
    };
    // Each pass walks the pool oldest first and stops as soon as it fits.
    const auto pass = [&](const auto& chosen) {
        for (size_t i = 0; i < candidates.size() && !load.fits(); ++i) {
            if (!evicted[i] && chosen(candidates[i])) evict(i);
        }
    };
    pass([](const OrphanCandidate& c) { return c.cannotMatter; });
    pass([&](const OrphanCandidate& c) { return load.overShare(c.origin.source); });
    pass([](const OrphanCandidate&) { return true; });
    return victims;
}
