// Node: the ban table and its file. The rules and the line format live in
// BanEntry and BanFile; these members add the clock, banMutex and the file.
// banMutex is a leaf lock: nothing is called while it is held but the pure
// ban functions, the clock and the file itself.
#include <exception>
#include <fstream>
#include <iostream>

#include "chain/bans/BanFile.h"
#include "chain/ChainClock.h"
#include "chain/Node.h"
#include "common/FileReplace.h"
#include "common/HomePath.h"

namespace {

using orvane::FileReplaceResult;
using orvane::replaceFileContents;

// The chain clock as the unsigned seconds the ban rules compare.
uint64_t banClock() { return static_cast<uint64_t>(chainUnixTime()); }

}  // namespace

bool Node::isBanned(const std::string& ip) const {
    const uint64_t now = banClock();
    std::lock_guard<std::mutex> lock(banMutex);
    const auto found = banList.find(ip);
    return found != banList.end() && isBanInForce(found->second, now);
}

std::vector<std::pair<std::string, BanEntry>> Node::getBannedPeers() const {
    const uint64_t now = banClock();
    std::vector<std::pair<std::string, BanEntry>> banned;
    std::lock_guard<std::mutex> lock(banMutex);
    for (const auto& [ip, entry] : banList) {
        if (isBanInForce(entry, now)) banned.emplace_back(ip, entry);
    }
    return banned;
}

void Node::banIp(const std::string& ip, BanSeverity level, const std::string& reason) {
    const uint64_t now = banClock();
    // The file lock first, so that two bans write their files in the order
    // they changed the table; banMutex is held only while the table changes.
    const std::lock_guard<std::mutex> fileLock(banFileMutex);
    {
        std::lock_guard<std::mutex> lock(banMutex);
        applyBan(banList[ip], level, reason, now);
        strikeCounterAges.remove(ip);
        keepBansBoundedUnlocked(now);
    }
    writeBanFileUnlocked(kBanListFile, now);
    std::cerr << "[BAN] IP banned: " << ip << " | Severity: " << severityWord(level)
              << " | Duration: " << banLengthSeconds(level) / 3600 << "h | Reason: " << reason << '\n';
}

void Node::keepBansBoundedUnlocked(uint64_t now) {
    // Everything the table holds that is not a counter is a ban (a test may
    // put entries in directly; they count as bans too).
    while (banList.size() > strikeCounterAges.size() + kMaxBansInMemory) {
        auto lowest = banList.end();
        for (auto it = banList.begin(); it != banList.end(); ++it) {
            if (it->second.bannedAt == 0) continue;
            if (lowest == banList.end() || banOutranks(lowest->second, it->second, now) ||
                (!banOutranks(it->second, lowest->second, now) && it->first > lowest->first)) {
                lowest = it;
            }
        }
        if (lowest == banList.end()) return;
        banList.erase(lowest);
    }
}

void Node::addStrike(const std::string& ip, const std::string& reason) {
    uint8_t strikes = 0;
    {
        std::lock_guard<std::mutex> lock(banMutex);
        BanEntry& entry = banList[ip];
        strikes = countStrike(entry);
        if (entry.bannedAt == 0) {
            // A counter is cheap to lose: past the bound the one struck least
            // recently goes, never a ban.
            strikeCounterAges.touch(ip);
            while (strikeCounterAges.size() > kMaxStrikeCounters) {
                const auto oldest = banList.find(strikeCounterAges.oldest());
                if (oldest != banList.end() && oldest->second.bannedAt == 0) banList.erase(oldest);
                strikeCounterAges.remove(std::string(strikeCounterAges.oldest()));
            }
        }
    }
    std::cerr << "[STRIKE] " << ip << " now has " << static_cast<unsigned>(strikes) << "/"
              << static_cast<unsigned>(kStrikesToBan) << " strikes. Reason: " << reason << '\n';
    // The counter is never reset, so every strike from the third on renews the ban.
    if (strikes >= kStrikesToBan) {
        banIp(ip, kStrikeBanSeverity,
              "Accumulated " + std::to_string(static_cast<unsigned>(kStrikesToBan)) + " strikes");
    }
}

void Node::loadBanList(const std::string& fileName) {
    std::ifstream file;
    try {
        file.open(getHomePath(fileName), std::ios::binary);
    } catch (const std::exception&) {
        // No data directory: the same as no file.
    }
    if (!file.is_open()) {
        std::cerr << "[WARNING Node] Ban list file not found, starting with empty list.\n";
        return;
    }
    std::lock_guard<std::mutex> lock(banMutex);
    BanFileContents contents = readBanFile(file, banClock());
    banList = std::move(contents.table);
    strikeCounterAges.clear();
    for (const std::string& ip : contents.counterAges) strikeCounterAges.touch(ip);
    std::cerr << "[DEBUG Node] Ban list loaded: " << contents.active << " active, " << contents.expired
              << " expired, " << contents.obsolete << " obsolete handshake/version entries (removed)\n";
}

void Node::saveBanList(const std::string& fileName) const {
    const std::lock_guard<std::mutex> fileLock(banFileMutex);
    writeBanFileUnlocked(fileName, banClock());
}

void Node::writeBanFileUnlocked(const std::string& fileName, uint64_t now) const {
    size_t lines = 0;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(banMutex);
        text = formatBanFile(banList, now, lines, strikeCounterAges.oldestFirst());
    }
    FileReplaceResult result = FileReplaceResult::OpenFailed;
    try {
        result = replaceFileContents(getHomePath(fileName), text);
    } catch (const std::exception&) {
        // The data directory cannot be made: nothing can be opened there.
    }
    switch (result) {
        case FileReplaceResult::Replaced:
            std::cerr << "[DEBUG Node] Ban list saved: " << lines << " entries\n";
            break;
        case FileReplaceResult::OpenFailed:
            std::cerr << "[ERROR Node] Could not open ban list file for writing.\n";
            break;
        case FileReplaceResult::WriteFailed:
            std::cerr << "[ERROR Node] Could not write ban list file; the previous list is kept.\n";
            break;
    }
}
