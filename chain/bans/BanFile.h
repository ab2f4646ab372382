// The ban file "banlist.wpk": one entry a line,
//   ip|bannedAt|expiresAt|severity|strikes|reason
// with the reason taking the rest of the line. Pure text functions with the
// time passed in; the chain state does the locking and the file handling.
// The reader treats the file as hostile: a line it cannot use is skipped,
// lines are kept to a bounded length, and it keeps at most kMaxActiveBans
// bans and kMaxStrikeCounters counters however long the file is.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chain/BanEntry.h"

using BanTable = std::unordered_map<std::string, BanEntry>;

// The ban file's name in the data directory.
inline constexpr const char* kBanListFile = "banlist.wpk";

// The file holds at most this many bans (the highest ranked, see
// banOutranks) and, beside them, at most kMaxStrikeCounters strike counters
// (the most recently struck), which is also the bound on counters in
// memory: a counter never takes the room of a ban.
inline constexpr unsigned kMaxActiveBans = 50;
inline constexpr unsigned kMaxStrikeCounters = 1024;
// The reader keeps at most this much of a reason.
inline constexpr size_t kMaxBanReasonChars = 256;
// The reader keeps at most this much of a line; the longest useful line
// (64-character address, four numbers, 256-character reason) is far shorter.
inline constexpr size_t kMaxBanLineBytes = 4096;
// The reason given to a line of the older address-only form.
inline constexpr std::string_view kMigratedBanReason = "migrated from old format";

// True for 1 to 64 characters, each an ASCII letter or digit, '.', ':' or '-'.
[[nodiscard]] bool isBanFileAddress(std::string_view ip);

// The entry's line, ended by a line feed. Line feeds inside the reason are
// written as spaces so that a reason can never start a line of its own.
[[nodiscard]] std::string formatBanLine(const std::string& ip, const BanEntry& entry);

// The file's text, of entries that have not expired at `now` and whose
// address the reader would accept: first the kMaxActiveBans highest-ranked
// bans, highest first; then the kMaxStrikeCounters most recently struck
// counters, oldest first, in the order `counterAges` gives (oldest first;
// counters it does not name count as older than those it names, in the
// table's iteration order). `lines` receives the number of lines written.
[[nodiscard]] std::string formatBanFile(const BanTable& table, uint64_t now, size_t& lines,
                                        const std::vector<std::string>& counterAges = {});

// What the reader made of one line.
enum class BanLineOutcome {
    Skipped,   // empty or malformed: not counted
    Active,    // taken into the table
    Expired,   // well-formed but its ban ended before `now`
    Obsolete,  // a ban from an older handshake, dropped
};

struct BanLine {
    BanLineOutcome outcome = BanLineOutcome::Skipped;
    std::string ip;
    BanEntry entry;
};

// Reads one line (without its line feed) at Unix time `now`.
[[nodiscard]] BanLine parseBanLine(std::string_view line, uint64_t now);

struct BanFileContents {
    BanTable table;
    unsigned active = 0;    // lines taken and kept within the bounds, repeated addresses included
    unsigned expired = 0;
    unsigned obsolete = 0;
    unsigned bans = 0;      // bans in the table
    unsigned counters = 0;  // strike counters in the table
    std::vector<std::string> counterAges;  // the counters' addresses, oldest first
};

// Reads every line of the file. A later line for an address replaces the
// earlier one. Bans and strike counters are bounded apart, so counters never
// take the room of a ban and bans never keep counters from being read,
// wherever they stand: beyond kMaxActiveBans bans the lowest-ranked gives
// way (of equal ranks, the later line), beyond kMaxStrikeCounters counters
// the earliest line gives way.
[[nodiscard]] BanFileContents readBanFile(std::istream& input, uint64_t now);
