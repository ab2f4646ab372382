#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/logging/LineWindow.h"
#include "net/logging/PeerLogLimiter.h"

namespace {

using namespace std::chrono_literals;
using orvane::net::judgeLine;
using orvane::net::LineAllowance;
using orvane::net::LineWindow;
using orvane::net::PeerLine;
using orvane::net::PeerLogLimiter;
using orvane::net::PeerLogRules;

const NetTime kStart = NetTime{} + 1000h;

struct LineStep {
    std::chrono::milliseconds at;  // since kStart
    bool write;
    uint64_t closedWithheld;
};

struct WindowCase {
    const char* name;
    std::vector<LineStep> steps;
};

TEST(LineWindow, LetsTheFirstLinesOfAPeriodThroughAndReportsTheRestWhenItEnds) {
    const LineAllowance allowance{3, 10s};
    const WindowCase cases[] = {
        {"the allowance itself is written", {{0ms, true, 0}, {1ms, true, 0}, {2ms, true, 0}}},
        {"the line after the allowance is withheld, to the period's last instant",
         {{0ms, true, 0}, {0ms, true, 0}, {0ms, true, 0}, {0ms, false, 0}, {9999ms, false, 0}}},
        {"the first line of the next period reports the count and is written",
         {{0ms, true, 0}, {0ms, true, 0}, {0ms, true, 0}, {5ms, false, 0}, {6ms, false, 0}, {10000ms, true, 2}}},
        {"a period that withheld nothing reports nothing", {{0ms, true, 0}, {0ms, true, 0}, {25000ms, true, 0}}},
        {"a period starts at its first line, not at a fixed tick",
         {{7000ms, true, 0}, {7000ms, true, 0}, {7000ms, true, 0}, {16999ms, false, 0}, {17000ms, true, 1}}},
        {"the count restarts with each period",
         {{0ms, true, 0}, {0ms, true, 0}, {0ms, true, 0}, {1ms, false, 0}, {10s, true, 1}, {10s, true, 0},
          {10s, true, 0}, {10s, false, 0}, {10s, false, 0}, {20s, true, 2}}},
    };
    for (const WindowCase& c : cases) {
        LineWindow window;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto verdict = judgeLine(window, kStart + c.steps[i].at, allowance);
            EXPECT_EQ(verdict.write, c.steps[i].write) << c.name << ", line " << i;
            EXPECT_EQ(verdict.closedWithheld, c.steps[i].closedWithheld) << c.name << ", line " << i;
        }
    }
}

size_t countOf(const std::vector<std::string>& lines, const std::string& part) {
    size_t count = 0;
    for (const std::string& line : lines) count += line.find(part) != std::string::npos ? 1 : 0;
    return count;
}

// Feeds `lines` lines of `kind` from each address at kStart + `at`; returns what was written.
std::vector<std::string> feed(PeerLogLimiter& limiter, PeerLine kind, const std::vector<std::string>& addresses,
                              int lines, std::chrono::milliseconds at) {
    std::vector<std::string> written;
    for (int i = 0; i < lines; ++i) {
        for (const std::string& address : addresses) {
            for (std::string& out : limiter.admit(kind, address, "line from " + address, kStart + at)) {
                written.push_back(std::move(out));
            }
        }
    }
    return written;
}

TEST(PeerLogLimiter, BoundsEachHostAndEachGroupPerKindAndSumsUpWhatItWithheld) {
    const PeerLogRules rules{LineAllowance{5, 60s}, LineAllowance{12, 60s}, 64};
    PeerLogLimiter limiter(rules);
    // One host: five lines, then silence, whatever its pace.
    std::vector<std::string> out = feed(limiter, PeerLine::RateDrop, {"10.1.2.3"}, 1000, 0ms);
    EXPECT_EQ(out.size(), 5u);
    // Another kind from the same host has its own share.
    out = feed(limiter, PeerLine::Refusal, {"10.1.2.3"}, 100, 1ms);
    EXPECT_EQ(out.size(), 5u);
    // More addresses of one /16, and a whole IPv6 /64: the group's share, then silence.
    out = feed(limiter, PeerLine::RateDrop, {"10.1.9.1", "10.1.9.2", "10.1.9.3", "10.1.9.4"}, 100, 2ms);
    EXPECT_EQ(out.size(), 12u - 5u) << "the group had given 5 to the first host";
    out = feed(limiter, PeerLine::RateDrop, {"2001:db8:1:2::1", "2001:db8:1:2::ffff", "2001:db8:1:2:abcd::9"}, 100,
               3ms);
    EXPECT_EQ(out.size(), 5u) << "one /64 is one host";
    // A host of another group is not held back by the first group.
    out = feed(limiter, PeerLine::RateDrop, {"10.2.0.1"}, 3, 4ms);
    EXPECT_EQ(out.size(), 3u);

    // The next period: each withheld window is summed up once, then the line goes out.
    out = feed(limiter, PeerLine::RateDrop, {"10.1.2.3"}, 1, 61s);
    EXPECT_EQ(countOf(out, "[LOG LIMIT] Withheld 995 rate-drop lines caused by 10.1.2.3 within 60 s."), 1u);
    EXPECT_EQ(countOf(out, "[LOG LIMIT] Withheld 95 refusal lines caused by 10.1.2.3 within 60 s."), 1u);
    EXPECT_EQ(countOf(out, "rate-drop lines caused by network group 10.1.0.0/16 within 60 s."), 1u);
    EXPECT_EQ(countOf(out, "[LOG LIMIT] Withheld 295 rate-drop lines caused by 2001:db8:1:2::/64 within 60 s."), 1u);
    EXPECT_EQ(countOf(out, "caused by 10.2.0.1"), 0u) << "nothing withheld, nothing to sum up";
    EXPECT_EQ(countOf(out, "line from 10.1.2.3"), 1u);
    // Every window of the old period is gone; only this line's two are left.
    EXPECT_EQ(limiter.windowCount(), 2u);
    EXPECT_TRUE(limiter.sweep(kStart + 121s).empty());
    EXPECT_EQ(limiter.windowCount(), 0u);
}

TEST(PeerLogLimiter, SourcesBeyondTheTableShareOneWindowPerKind) {
    const PeerLogRules rules{LineAllowance{2, 60s}, LineAllowance{10, 60s}, 8};
    PeerLogLimiter limiter(rules);
    std::vector<std::string> addresses;
    for (int i = 0; i < 200; ++i) addresses.push_back("10." + std::to_string(i) + ".0.1");
    const std::vector<std::string> out = feed(limiter, PeerLine::Invalid, addresses, 5, 0ms);
    EXPECT_LE(limiter.windowCount(), 9u);
    // The first four hosts (and their groups) fill the table with 2 lines each; the rest share 10.
    EXPECT_LE(out.size(), 4u * 2u + 10u);
    const std::vector<std::string> later = limiter.sweep(kStart + 60s);
    EXPECT_EQ(countOf(later, "invalid-message lines caused by peers beyond the log table within 60 s."), 1u);
}

}  // namespace
