#include "chain/OrphanEviction.h"

#include <algorithm>
#include <unordered_map>

#include <boost/multiprecision/cpp_int.hpp>

#include "common/NetworkGroup.h"
#include "consensus/Block.h"

namespace {

struct Held {
    size_t blocks = 0;
    size_t bytes = 0;
};

// What is left of the pool while victims are chosen, in all and by the
// sender's host and network group.
class PoolLoad {
public:
    PoolLoad(const std::vector<OrphanCandidate>& candidates, size_t maxBlocks, size_t maxBytes)
        : maxBlocks_(maxBlocks), maxBytes_(maxBytes) {
        for (const OrphanCandidate& candidate : candidates) {
            ++total_.blocks;
            total_.bytes += candidate.bytes;
            if (candidate.origin.source.empty()) continue;
            const Keys& keys = keysOf(candidate.origin.source);
            add(byHost_[keys.host], candidate.bytes);
            add(byGroup_[keys.group], candidate.bytes);
        }
    }

    [[nodiscard]] bool fits() const { return total_.blocks <= maxBlocks_ && total_.bytes <= maxBytes_; }
    // Within the bounds less their slack: room for the next admissions.
    [[nodiscard]] bool fitsWithRoom() const {
        return total_.blocks <= maxBlocks_ - maxBlocks_ / kOrphanEvictionSlackDivisor &&
               total_.bytes <= maxBytes_ - maxBytes_ / kOrphanEvictionSlackDivisor;
    }

    [[nodiscard]] bool overShare(const std::string& source) const {
        if (source.empty()) return false;
        const Keys& keys = keys_.at(source);
        return over(byHost_.at(keys.host)) || over(byGroup_.at(keys.group));
    }

    void remove(const OrphanCandidate& candidate) {
        --total_.blocks;
        total_.bytes -= candidate.bytes;
        if (candidate.origin.source.empty()) return;
        const Keys& keys = keys_.at(candidate.origin.source);
        take(byHost_.at(keys.host), candidate.bytes);
        take(byGroup_.at(keys.group), candidate.bytes);
    }

private:
    struct Keys {
        std::string host;
        std::string group;
    };

    const Keys& keysOf(const std::string& source) {
        const auto [entry, added] = keys_.try_emplace(source);
        if (added) entry->second = Keys{orvane::hostKey(source), orvane::networkGroup(source)};
        return entry->second;
    }
    static void add(Held& held, size_t bytes) {
        ++held.blocks;
        held.bytes += bytes;
    }
    static void take(Held& held, size_t bytes) {
        --held.blocks;
        held.bytes -= bytes;
    }
    [[nodiscard]] bool over(const Held& held) const {
        return held.blocks > maxBlocks_ / kOrphanShareDivisor || held.bytes > maxBytes_ / kOrphanShareDivisor;
    }

    size_t maxBlocks_;
    size_t maxBytes_;
    Held total_;
    std::unordered_map<std::string, Keys> keys_;  // by source
    std::unordered_map<std::string, Held> byHost_;
    std::unordered_map<std::string, Held> byGroup_;
};

using Target = boost::multiprecision::cpp_int;

Target targetOf(uint32_t bits) { return Target("0x" + Block::bitsToTarget(bits)); }

}  // namespace

bool easierBits(uint32_t a, uint32_t b) { return targetOf(a) > targetOf(b); }

bool bitsEasierThanReachAllows(uint32_t bits, int64_t height, int64_t tip, uint32_t easiestActiveBits) {
    Target allowed = targetOf(easiestActiveBits);
    // A branch forking at the lowest height within reach meets every retarget up to `height`.
    const int64_t interval = Block::DIFFICULTY_ADJUSTMENT_INTERVAL_BLOCKS;
    const int64_t firstAbove = std::max<int64_t>(1, tip - kOrphanReach + 1);
    const int64_t lastRetarget = height - height % interval;
    if (height >= firstAbove && lastRetarget >= firstAbove) allowed *= kMaxRetargetEasing;
    allowed = std::min(allowed, targetOf(Block::HARDCORE_BITS));
    return targetOf(bits) > allowed;
}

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
    // Each pass walks the pool oldest first and stops as soon as it fits;
    // what cannot matter, and what a sender holds over its share, goes until
    // the pool has room for the next few admissions as well, so that a pool
    // kept full by such blocks is not scanned for each.
    const auto pass = [&](const auto& chosen, const auto& done) {
        for (size_t i = 0; i < candidates.size() && !done(); ++i) {
            if (!evicted[i] && chosen(candidates[i])) evict(i);
        }
    };
    pass([](const OrphanCandidate& c) { return c.cannotMatter; }, [&] { return load.fitsWithRoom(); });
    pass([&](const OrphanCandidate& c) { return load.overShare(c.origin.source); }, [&] { return load.fitsWithRoom(); });
    pass([](const OrphanCandidate&) { return true; }, [&] { return load.fits(); });
    return victims;
}
