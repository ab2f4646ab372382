/*
 * Writes what a limiter admits only after admit has returned, so netLog does not run under its
 * mutex here; thread-local pointers set by a scope tell logServedPeerLine which peer to charge.
 */
#include "net/logging/PeerLog.h"

#include "net/NetLog.h"

namespace orvane::net {

namespace {

thread_local PeerLogLimiter* servedLimiter = nullptr;
thread_local const std::string* servedIp = nullptr;

}  // namespace

ServedPeerScope::ServedPeerScope(PeerLogLimiter& limiter, const std::string& ip) noexcept
    : previousLimiter_(servedLimiter), previousIp_(servedIp) {
    // Pointers only: the limiter and the string must outlive the scope.
    servedLimiter = &limiter;
    servedIp = &ip;
}

ServedPeerScope::~ServedPeerScope() {
    // Restoring the saved pair, not null, lets scopes nest.
    servedLimiter = previousLimiter_;
    servedIp = previousIp_;
}

void logPeerLine(PeerLogLimiter& limiter, PeerLine kind, std::string_view ip, std::string line) {
    for (std::string& written : limiter.admit(kind, ip, std::move(line), netSteadyNow())) netLog(std::move(written));
}

void logServedPeerLine(PeerLine kind, std::string line) {
    if (servedLimiter == nullptr || servedIp == nullptr) {
        netLog(std::move(line));
        return;
    }
    logPeerLine(*servedLimiter, kind, *servedIp, std::move(line));
}

}  // namespace orvane::net
