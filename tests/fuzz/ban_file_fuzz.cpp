// The ban file "banlist.wpk" on hostile bytes, read at a fixed clock. The
// reader skips what it cannot use and never throws. Every entry it takes must
// be one the writer writes back (a file address, a known severity, in force
// or a strike counter, a bounded reason), and the file written from the table
// must read back to the same table, with nothing expired or obsolete in it.
#include <sstream>
#include <string>

#include "chain/bans/BanFile.h"
#include "fuzz/FuzzSupport.h"

using orvane::fuzz::check;

namespace {

constexpr uint64_t kNow = 1800000000;

bool sameEntry(const BanEntry& a, const BanEntry& b) {
    return a.bannedAt == b.bannedAt && a.expiresAt == b.expiresAt && a.severity == b.severity &&
           a.strikes == b.strikes && a.reason == b.reason;
}

bool sameTable(const BanTable& a, const BanTable& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [ip, entry] : a) {
        const auto found = b.find(ip);
        if (found == b.end() || !sameEntry(entry, found->second)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream file{std::string(orvane::fuzz::asText(data, size))};
    const BanFileContents read = readBanFile(file, kNow);
    check(read.bans <= kMaxActiveBans, "more bans kept than the limit");
    check(read.counters <= kMaxStrikeCounters, "more strike counters kept than their limit");
    check(read.table.size() == read.bans + read.counters, "the table is not its bans and its counters");
    check(read.counterAges.size() == read.counters, "a counter without its age, or an age without its counter");
    size_t counters = 0;
    for (const auto& [ip, entry] : read.table) {
        counters += entry.bannedAt == 0 ? 1 : 0;
        check(isBanFileAddress(ip), "an entry with an address the writer drops");
        check(isKnownSeverity(entry.severity), "an entry with an unknown severity");
        check(!isBanExpired(entry, kNow), "an expired entry was taken");
        check(entry.reason.size() <= kMaxBanReasonChars, "a reason longer than the limit was kept");
    }

    check(counters == read.counters, "the counters are miscounted");

    size_t lines = 0;
    std::istringstream written(formatBanFile(read.table, kNow, lines, read.counterAges));
    check(lines == read.table.size(), "the writer dropped an entry the reader took");
    const BanFileContents reread = readBanFile(written, kNow);
    check(sameTable(reread.table, read.table), "the written file reads back to another table");
    check(reread.expired == 0 && reread.obsolete == 0, "the written file holds lines the reader drops");
    check(reread.counterAges == read.counterAges, "the written file reads back to other counter ages");
    return 0;
}
