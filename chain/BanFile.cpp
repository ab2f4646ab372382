#include "chain/BanFile.h"

#include <array>
#include <charconv>
#include <optional>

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
    const auto [stop, error] = std::from_chars(field.data(), end, value);
    if (field.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// Splits off the text up to the next '|'; nothing when there is no '|' left.
std::optional<std::string_view> nextField(std::string_view& rest) {
    const size_t bar = rest.find('|');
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

std::string formatBanFile(const BanTable& table, uint64_t now, size_t& lines) {
    std::string text;
    lines = 0;
    for (const bool counters : {false, true}) {
        for (const auto& [ip, entry] : table) {
            if ((entry.bannedAt == 0) != counters) continue;
            // An address the reader refuses would be lost on the next load, and
            // one holding '|' or a line feed would be read as other fields.
            if (isBanExpired(entry, now) || !isBanFileAddress(ip)) continue;
            text += formatBanLine(ip, entry);
            ++lines;
        }
    }
    return text;
}

BanLine parseBanLine(std::string_view line, uint64_t now) {
    BanLine result;
    const size_t bar = line.find('|');
    const std::string_view ip = line.substr(0, bar);
    if (!isBanFileAddress(ip)) return result;
    result.ip = std::string(ip);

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
    std::string line;
    while (contents.bans < kMaxActiveBans && readBoundedLine(input, line)) {
        BanLine parsed = parseBanLine(line, now);
        switch (parsed.outcome) {
            case BanLineOutcome::Skipped: break;
            case BanLineOutcome::Expired: ++contents.expired; break;
            case BanLineOutcome::Obsolete: ++contents.obsolete; break;
            case BanLineOutcome::Active: {
                const bool counter = parsed.entry.bannedAt == 0;
                if (counter && contents.counters >= kMaxStrikeCounters) break;
                contents.table.insert_or_assign(std::move(parsed.ip), std::move(parsed.entry));
                ++(counter ? contents.counters : contents.bans);
                ++contents.active;
                break;
            }
        }
    }
    return contents;
}
