/*
 * Charges a line first to its host's window and then to its group's, and passes it on only if both
 * have room. The windows sit in one map under one mutex, keyed by kind, level and name. A withheld
 * count is reported and cleared by a sweep or by the next line that finds its window over,
 * whichever comes first.
 */
#include "net/logging/PeerLogLimiter.h"

#include "common/NetworkGroup.h"

namespace orvane::net {

namespace {

// The one window of each kind that sources share once the table is full.
constexpr std::string_view kOverflowName = "*";

}  // namespace

std::string_view peerLineName(PeerLine kind) noexcept {
    switch (kind) {
        case PeerLine::RateDrop: return "rate-drop";
        case PeerLine::Refusal: return "refusal";
        case PeerLine::Connection: return "connection";
        case PeerLine::Invalid: return "invalid-message";
        case PeerLine::Answer: return "answer";
        case PeerLine::TipReport: return "tip-report";
    }
    return "peer";
}

const LineAllowance& PeerLogLimiter::allowanceOf(const Source& source) const noexcept {
    return source.group ? rules_.group : rules_.host;
}

std::string PeerLogLimiter::summary(const Source& source, uint64_t withheld) const {
    std::string who;
    // Tested before group, because the overflow source has group set too and would read as a
    // network group named *.
    if (source.who == kOverflowName) {
        who = "peers beyond the log table";
    } else if (source.group) {
        who = "network group " + source.who;
    } else {
        who = source.who;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(allowanceOf(source).period).count();
    return "[LOG LIMIT] Withheld " + std::to_string(withheld) + " " + std::string(peerLineName(source.kind)) +
           " lines caused by " + who + " within " + std::to_string(seconds) + " s.";
}

void PeerLogLimiter::sweepLocked(NetTime now, std::vector<std::string>& out) {
    for (auto entry = windows_.begin(); entry != windows_.end();) {
        if (!lineWindowOver(entry->second, now, allowanceOf(entry->first))) {
            ++entry;
            continue;
        }
        if (entry->second.withheld > 0) out.push_back(summary(entry->first, entry->second.withheld));
        entry = windows_.erase(entry);
    }
    lastSweep_ = now;
}

std::vector<std::string> PeerLogLimiter::sweep(NetTime now) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    sweepLocked(now, out);
    return out;
}

size_t PeerLogLimiter::windowCount() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

std::vector<std::string> PeerLogLimiter::admit(PeerLine kind, std::string_view ip, std::string line, NetTime now) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    // Windows whose period is over are summed up and forgotten once a period,
    // so that a source that went quiet still gets its summary and the table
    // holds only sources of the current period.
    if (!lastSweep_ || now - *lastSweep_ >= rules_.host.period) sweepLocked(now, out);

    // A source already in the table keeps its window even when the table is full; only newcomers
    // are redirected.
    const auto placed = [this, kind](Source source) {
        if (windows_.contains(source) || windows_.size() < rules_.maxWindows) return source;
        return Source{kind, true, std::string(kOverflowName)};
    };
    const Source host = placed(Source{kind, false, hostKey(ip)});
    const Source group = placed(Source{kind, true, networkGroup(ip)});

    const LineVerdict byHost = judgeLine(windows_[host], now, allowanceOf(host));
    // Reached when a window ends between sweeps: with 60 s periods, one opened at 30 s survives
    // the sweep at 60 s, and a line at 95 s closes it here.
    if (byHost.closedWithheld > 0) out.push_back(summary(host, byHost.closedWithheld));
    // A line its host may not write leaves the group's count alone: under the default rules, one
    // host sending 1000 lines in a period uses 60 of the group's 240.
    if (!byHost.write) return out;
    // Both are the same overflow window when neither fits the table; judging it twice would charge
    // one line double.
    if (group != host) {
        const LineVerdict byGroup = judgeLine(windows_[group], now, allowanceOf(group));
        if (byGroup.closedWithheld > 0) out.push_back(summary(group, byGroup.closedWithheld));
        if (!byGroup.write) return out;
    }
    out.push_back(std::move(line));
    return out;
}

}  // namespace orvane::net
