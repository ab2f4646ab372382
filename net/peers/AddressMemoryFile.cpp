/*
 * Turns the table of address memories into text and back, and keeps that text in one file under
 * the home path. Loading checks the size, reads the bytes and hands them to the decoder, which
 * drops a bad line without losing the others. Saving encodes the whole table and replaces the file
 * in one call, so entries absent from the table vanish from disk.
 */
#include "net/peers/AddressMemoryFile.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/FileReplace.h"
#include "common/HomePath.h"
#include "net/NetLog.h"
#include "net/peers/PeerStore.h"

namespace orvane::net {

namespace {

constexpr const char* kFileName = "peers.seen";
constexpr size_t kMaxGroupLength = 64;

// The fields are views into `line`, so they must not outlive its text. Blanks are not merged: "a
// b" gives "a", "" and "b", and an empty line gives one empty field, so the decoder's count of
// four refuses doubled or trailing blanks.
std::vector<std::string_view> blankSeparated(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t end = std::min(line.find(' ', start), line.size());
        fields.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

bool validGroup(std::string_view group) {
    if (group.empty() || group.size() > kMaxGroupLength) return false;
    for (const char c : group) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                             c == ':' || c == '/';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

std::string encodeAddressMemories(const AddressMemories& memories) {
    std::string text;
    for (const auto& [address, memory] : memories) {
        text += address;
        text += memory.handshake ? " 1 " : " 0 ";
        // Clamped because the decoder refuses a count outside the range and would drop the whole
        // line: 300 is written as 255.
        text += std::to_string(std::clamp(memory.failures, 0, kMaxRememberedFailures));
        text += ' ';
        text += memory.sourceGroup.empty() ? std::string("-") : memory.sourceGroup;
        text += '\n';
    }
    return text;
}

AddressMemories decodeAddressMemories(std::string_view text) {
    AddressMemories memories;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        const std::vector<std::string_view> fields = blankSeparated(line);
        if (fields.size() != 4 || !PeerStore::isValidPeerAddress(fields[0])) continue;
        if (fields[1] != "0" && fields[1] != "1") continue;
        int failures = -1;
        const auto [rest, error] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), failures);
        // The number must fill its field: "12x" stops early and is refused, "-5" parses but is
        // negative, and 256 is refused, not lowered to 255.
        if (error != std::errc{} || rest != fields[2].data() + fields[2].size() || failures < 0 ||
            failures > kMaxRememberedFailures) {
            continue;
        }
        if (fields[3] != "-" && !validGroup(fields[3])) continue;
        memories[std::string(fields[0])] =
            AddressMemory{fields[1] == "1", failures, fields[3] == "-" ? std::string() : std::string(fields[3])};
    }
    return memories;
}

AddressMemories loadAddressMemories() {
    const std::string path = getHomePath(kFileName);
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    if (error) return {};
    if (size > kMaxAddressMemoryBytes) {
        netLog("[WARN PeerStore] Ignoring oversized peers.seen.");
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cut to the bytes really read, since the file may have shrunk after its size was taken;
    // otherwise trailing NULs would reach the decoder.
    text.resize(static_cast<size_t>(in.gcount()));
    return decodeAddressMemories(text);
}

bool saveAddressMemories(const AddressMemories& memories) {
    if (replaceFileContents(getHomePath(kFileName), encodeAddressMemories(memories)) == FileReplaceResult::Replaced) {
        return true;
    }
    netLog("[ERROR PeerStore] Could not write peers.seen; what the node learned of its addresses stays in memory.");
    return false;
}

}  // namespace orvane::net
