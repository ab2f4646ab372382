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
    {
        std::lock_guard<std::mutex> lock(banMutex);
        applyBan(banList[ip], level, reason, now);
    }
    saveBanList(kBanListFile);
    std::cerr << "[BAN] IP banned: " << ip << " | Severity: " << severityWord(level)
              << " | Duration: " << banLengthSeconds(level) / 3600 << "h | Reason: " << reason << '\n';
}

void Node::addStrike(const std::string& ip, const std::string& reason) {
    uint8_t strikes = 0;
    {
        std::lock_guard<std::mutex> lock(banMutex);
        strikes = countStrike(banList[ip]);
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
    std::cerr << "[DEBUG Node] Ban list loaded: " << contents.active << " active, " << contents.expired
              << " expired, " << contents.obsolete << " obsolete handshake/version entries (removed)\n";
}

void Node::saveBanList(const std::string& fileName) const {
    std::lock_guard<std::mutex> lock(banMutex);
    size_t lines = 0;
    const std::string text = formatBanFile(banList, banClock(), lines);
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
