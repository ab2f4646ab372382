/*
 * Converts ban entries to text lines and back. Writing sorts the table's unexpired entries into
 * bans and counters, where bannedAt 0 marks a counter, and emits the bans first. Reading takes one
 * line at a time, checks the address, then the number fields, and files the entry. While it reads,
 * the table must hold exactly the addresses in the ban list and the counter ages together, with no
 * address in both, because evictions and replacements look entries up across them.
 */
#include "chain/bans/BanFile.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chain/bans/BanTableBounds.h"

namespace {

// Reasons of bans set by an older handshake, whose causes no longer ban.
constexpr std::array<std::string_view, 5> kObsoleteReasonPrefixes = {
    "Consensus hash mismatch",
    "Malformed HELLO",
    "Malformed HELLO_ACK",
    "Missing consensus hash in HELLO",
    "Missing consensus hash in HELLO_ACK",
};

bool isAddressChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           c == '-';
}

// A decimal number that takes the whole field and fits in T.
template <typename T>
std::optional<T> wholeNumber(std::string_view field) {
    T value{};
    const char* end = field.data() + field.size();
    // from_chars skips no blanks and accepts no plus sign, so " 5" and "+5" fail. "12x" parses as
    // 12 but stops before the end, and a number too large for T sets the error, so both are
    // refused.
    const auto [stop, error] = std::from_chars(field.data(), end, value);
    if (field.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// Splits off the text up to the next '|'; nothing when there is no '|' left.
std::optional<std::string_view> nextField(std::string_view& rest) {
    const size_t bar = rest.find('|');
    // `rest` is left untouched here, which lets parseBanFields take it whole as the last field.
    if (bar == std::string_view::npos) return std::nullopt;
    const std::string_view field = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
    return field;
}

bool isObsoleteReason(std::string_view reason) {
    for (const std::string_view prefix : kObsoleteReasonPrefixes) {
        if (reason.starts_with(prefix)) return true;
    }
    return false;
}

// The fields after the address: four numbers, then the reason (empty when
// the strikes field ends the line). Nothing when a field breaks its rule.
std::optional<BanEntry> parseBanFields(std::string_view rest) {
    // Each call shortens `rest`, so the fields must be taken in this order, and a missing one
    // stops the chain. For "100|200|2|1|a|b" the four numbers come off and the reason is "a|b",
    // its bar kept. For "100|200|2|1" no bar follows the 1, so that remainder becomes the strikes.
    const std::optional<std::string_view> bannedAt = nextField(rest);
    const std::optional<std::string_view> expiresAt = bannedAt ? nextField(rest) : std::nullopt;
    const std::optional<std::string_view> severity = expiresAt ? nextField(rest) : std::nullopt;
    if (!severity) return std::nullopt;
    std::optional<std::string_view> strikes = nextField(rest);
    std::string_view reason;
    if (strikes) {
        reason = rest;
    } else {
        strikes = rest;
    }

    const auto bannedAtValue = wholeNumber<uint64_t>(*bannedAt);
    const auto expiresAtValue = wholeNumber<uint64_t>(*expiresAt);
    const auto severityValue = wholeNumber<int32_t>(*severity);
    const auto strikesValue = wholeNumber<int32_t>(*strikes);
    if (!bannedAtValue || !expiresAtValue || !severityValue || !strikesValue) return std::nullopt;
    // The range is checked before the narrowing casts below: strikes of 256 would otherwise wrap
    // to 0, and a severity outside 1 to 3 would become an unlisted level.
    if (*severityValue < 1 || *severityValue > 3 || *strikesValue < 0 || *strikesValue > 255) return std::nullopt;

    BanEntry entry;
    entry.bannedAt = *bannedAtValue;
    entry.expiresAt = *expiresAtValue;
    entry.severity = static_cast<BanSeverity>(*severityValue);
    entry.strikes = static_cast<uint8_t>(*strikesValue);
    entry.reason = std::string(reason.substr(0, kMaxBanReasonChars));
    return entry;
}

// One line with at most kMaxBanLineBytes kept; the rest of a longer line is
// read and dropped. False once the input is used up.
bool readBoundedLine(std::istream& input, std::string& line) {
    line.clear();
    std::streambuf* buffer = input.rdbuf();
    if (buffer == nullptr) return false;
    bool readAny = false;
    // `c` stays an int so that a byte of 0xFF differs from end of input. A last line without a
    // line feed is still returned, and an empty line returns true with `line` empty, so it does
    // not end the reading.
    for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
        readAny = true;
        if (c == '\n') return true;
        if (line.size() < kMaxBanLineBytes) line.push_back(static_cast<char>(c));
    }
    return readAny;
}

}  // namespace

bool isBanFileAddress(std::string_view ip) {
    if (ip.empty() || ip.size() > 64) return false;
    for (const char c : ip) {
        if (!isAddressChar(c)) return false;
    }
    return true;
}

std::string formatBanLine(const std::string& ip, const BanEntry& entry) {
    std::string reason = entry.reason;
    for (char& c : reason) {
        if (c == '\n') c = ' ';
    }
    return ip + "|" + std::to_string(entry.bannedAt) + "|" + std::to_string(entry.expiresAt) + "|" +
           std::to_string(static_cast<unsigned>(entry.severity)) + "|" + std::to_string(entry.strikes) + "|" +
           reason + "\n";
}

std::string formatBanFile(const BanTable& table, uint64_t now, size_t& lines,
                          const std::vector<std::string>& counterAges) {
    // These point into `table`, which does not change during the call, so no entry is copied for
    // sorting.
    std::vector<std::pair<const std::string*, const BanEntry*>> bans;
    std::vector<const std::string*> counters;  // oldest first
    // An address the reader refuses would be lost on the next load, and one
    // holding '|' or a line feed would be read as other fields.
    const auto writable = [now](const std::string& ip, const BanEntry& entry) {
        return !isBanExpired(entry, now) && isBanFileAddress(ip);
    };
    const std::unordered_set<std::string> aged(counterAges.begin(), counterAges.end());
    for (const auto& [ip, entry] : table) {
        if (!writable(ip, entry)) continue;
        if (entry.bannedAt != 0) {
            bans.emplace_back(&ip, &entry);
        } else if (!aged.contains(ip)) {
            counters.push_back(&ip);
        }
    }
    // The ages are checked against the table again: a name that is gone or has become a ban is
    // passed over, so a ban is not written a second time as a counter. The list must not repeat an
    // address, or its line would be repeated too.
    for (const std::string& ip : counterAges) {
        const auto found = table.find(ip);
        if (found != table.end() && found->second.bannedAt == 0 && writable(ip, found->second)) {
            counters.push_back(&found->first);
        }
    }

    const size_t keptBans = std::min<size_t>(bans.size(), kMaxActiveBans);
    // Only the kept front part needs order: of 60 bans the best 50 are sorted and the other 10
    // stay in no particular order.
    std::partial_sort(bans.begin(), bans.begin() + static_cast<std::ptrdiff_t>(keptBans), bans.end(),
                      [now](const auto& a, const auto& b) { return banOutranks(*a.second, *b.second, now); });
    std::string text;
    lines = 0;
    for (size_t i = 0; i < keptBans; ++i) {
        text += formatBanLine(*bans[i].first, *bans[i].second);
        ++lines;
    }
    // With 1030 counters the first 6, the oldest, are skipped and 1024 are written.
    const size_t skipped = counters.size() > kMaxStrikeCounters ? counters.size() - kMaxStrikeCounters : 0;
    for (size_t i = skipped; i < counters.size(); ++i) {
        text += formatBanLine(*counters[i], table.at(*counters[i]));
        ++lines;
    }
    return text;
}

BanLine parseBanLine(std::string_view line, uint64_t now) {
    BanLine result;
    const size_t bar = line.find('|');
    const std::string_view ip = line.substr(0, bar);
    if (!isBanFileAddress(ip)) return result;
    result.ip = std::string(ip);

    // An address followed by a bar and nothing else leaves `rest` empty too, so it is read as the
    // older form.
    const std::string_view rest = bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);
    if (rest.empty()) {
        // The older form held only the address: ban it for a day from now.
        applyBan(result.entry, BanSeverity::MEDIUM, std::string(kMigratedBanReason), now);
        result.outcome = BanLineOutcome::Active;
        return result;
    }

    std::optional<BanEntry> entry = parseBanFields(rest);
    if (!entry) return result;
    result.entry = std::move(*entry);
    // Tested before expiry, so an obsolete entry that has also expired counts as obsolete.
    if (isObsoleteReason(result.entry.reason)) {
        result.outcome = BanLineOutcome::Obsolete;
    } else if (isBanExpired(result.entry, now)) {
        result.outcome = BanLineOutcome::Expired;
    } else {
        result.outcome = BanLineOutcome::Active;
    }
    return result;
}

BanFileContents readBanFile(std::istream& input, uint64_t now) {
    BanFileContents contents;
    StrikeCounterAges counters;
    std::vector<std::string> bans;  // at most kMaxActiveBans + 1, in file order
    std::string line;
    while (readBoundedLine(input, line)) {
        BanLine parsed = parseBanLine(line, now);
        switch (parsed.outcome) {
            case BanLineOutcome::Skipped: break;
            case BanLineOutcome::Expired: ++contents.expired; break;
            case BanLineOutcome::Obsolete: ++contents.obsolete; break;
            case BanLineOutcome::Active: {
                ++contents.active;
                // The earlier entry leaves both its list and the table first, since the new line
                // may turn a counter into a ban or the reverse. `active` keeps its count for both
                // lines.
                if (const auto earlier = contents.table.find(parsed.ip); earlier != contents.table.end()) {
                    if (earlier->second.bannedAt == 0) {
                        counters.remove(parsed.ip);
                    } else {
                        bans.erase(std::find(bans.begin(), bans.end(), parsed.ip));
                    }
                    contents.table.erase(earlier);
                }
                if (parsed.entry.bannedAt == 0) {
                    counters.touch(parsed.ip);
                    if (counters.size() > kMaxStrikeCounters) {
                        contents.table.erase(counters.oldest());
                        // remove() destroys the list node that oldest() refers to, so it is given
                        // a copy, and the table entry is erased before that.
                        counters.remove(std::string(counters.oldest()));
                        --contents.active;
                    }
                } else {
                    bans.push_back(parsed.ip);
                }
                // Must follow the list updates, which still need parsed.ip, and precede the
                // ranking, whose at() would throw for a ban not yet in the table.
                contents.table.insert_or_assign(std::move(parsed.ip), std::move(parsed.entry));
                if (bans.size() > kMaxActiveBans) {
                    // The last of the lowest rank gives way, so of equal
                    // ranks the earlier lines stay.
                    auto lowest = bans.begin();
                    // If all 51 bans rank equal, `lowest` moves on to the last, the one just
                    // added.
                    for (auto it = bans.begin(); it != bans.end(); ++it) {
                        if (!banOutranks(contents.table.at(*it), contents.table.at(*lowest), now)) lowest = it;
                    }
                    // The table goes first because `lowest` points at the address inside `bans`.
                    contents.table.erase(*lowest);
                    bans.erase(lowest);
                    --contents.active;
                }
                break;
            }
        }
    }
    contents.bans = static_cast<unsigned>(bans.size());
    contents.counters = static_cast<unsigned>(counters.size());
    contents.counterAges = counters.oldestFirst();
    return contents;
}
