#include "net/peers/PeerStore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "common/FileDescriptor.h"
#include "common/HomePath.h"
#include "net/NetLog.h"

namespace {

using orvane::FileDescriptor;
using orvane::writeAll;

std::mutex peerStoreMutex;

constexpr size_t kMaxAddressLength = 64;
// How many refused entries the load names; the rest are counted.
constexpr size_t kNamedRefusals = 5;

// An entry as the warning quotes it: at most 64 characters, and every byte
// outside printable ASCII as "?", so the file cannot forge log lines.
std::string printableEntry(std::string_view entry) {
    std::string shown = "\"";
    for (const char c : entry.substr(0, kMaxAddressLength)) shown += c >= 0x20 && c < 0x7f ? c : '?';
    if (entry.size() > kMaxAddressLength) shown += "...";
    return shown + "\"";
}

std::string trimPeerAddress(std::string text) {
    constexpr const char* kBlank = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

// Writes `content` to `path` (created or truncated), synced to the disk
// before it is closed, so that the rename never puts a file in place whose
// bytes a crash could still lose. 1: written; 0: could not be opened; -1: a
// write, sync or close failed.
int writeSyncedFile(const std::string& path, const std::string& content) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return 0;
    const bool ok = writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
    const bool closed = fd.close();
    return ok && closed ? 1 : -1;
}

}  // namespace

namespace PeerStore {

bool isValidPeerAddress(std::string_view address) {
    if (address.empty() || address.size() > kMaxAddressLength) return false;
    // inet_pton stops at a NUL, which would let bytes after it ride along.
    if (address.find('\0') != std::string_view::npos) return false;
    const std::string text(address);
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::set<std::string> loadPeers() {
    const std::lock_guard lock(peerStoreMutex);
    std::set<std::string> peers;
    const std::string path = getHomePath("peers.wpk");
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (!error && size > kMaxFileBytes) {
        netLog("[WARN PeerStore] Ignoring oversized peers.wpk.");
        return peers;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        netLog("[INFO PeerStore] peers.wpk not found. Starting with an empty peer list.");
        return peers;
    }
    // Never more than the size limit, even when the file grew after its size was taken.
    uintmax_t consumed = 0;
    std::string line;
    size_t refused = 0;
    std::string refusedNames;  // the first few, for the one line that names them
    while (peers.size() < kMaxPeers && consumed < kMaxFileBytes && std::getline(in, line)) {
        consumed += line.size() + 1;
        std::string address = trimPeerAddress(std::move(line));
        if (isValidPeerAddress(address)) {
            peers.insert(std::move(address));
        } else if (!address.empty()) {
            if (++refused <= kNamedRefusals) refusedNames += (refused > 1 ? ", " : "") + printableEntry(address);
        }
    }
    netLog("[INFO PeerStore] Loaded " + std::to_string(peers.size()) + " peers from peers.wpk.");
    if (refused > 0) {
        netLog("[WARN PeerStore] Ignored " + std::to_string(refused) +
               " entries of peers.wpk that are not one bare IP address (no port, the node dials 9999): " +
               refusedNames +
               (refused > kNamedRefusals ? " and " + std::to_string(refused - kNamedRefusals) + " more" : "") + ".");
    }
    return peers;
}

void savePeers(const std::set<std::string>& peers) {
    const std::lock_guard lock(peerStoreMutex);
    const std::string path = getHomePath("peers.wpk");
    const std::string temporary = path + ".tmp";
    std::string content;
    size_t lines = 0;
    for (const std::string& entry : peers) {
        if (lines >= kMaxPeers) break;
        const std::string address = trimPeerAddress(entry);
        if (!isValidPeerAddress(address)) continue;
        content += address;
        content += '\n';
        ++lines;
    }
    const int written = writeSyncedFile(temporary, content);
    if (written == 0) {
        netLog("[ERROR PeerStore] Could not open peers.wpk for writing.");
        return;
    }
    if (written < 0) {
        std::filesystem::remove(temporary);
        netLog("[ERROR PeerStore] Failed to write complete peers.wpk.");
        return;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = std::strerror(errno);
        std::filesystem::remove(temporary);
        netLog("[ERROR PeerStore] Could not atomically replace peers.wpk: " + reason);
        return;
    }
    netLog("[INFO PeerStore] Saved " + std::to_string(lines) + " peers to peers.wpk.");
}

}  // namespace PeerStore
