// The address book "peers.wpk" in the data directory: one bare IP address a
// line, at most 1024, read and rewritten whole on every use. No state of its
// own between calls; a mutex of file scope serialises every load and save,
// taken last and alone. A load, a change and a save are three steps here;
// the node changes its book through AddressBook, which holds its own lock
// across all three so that no change is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace PeerStore {

inline constexpr size_t kMaxPeers = 1024;
inline constexpr uintmax_t kMaxFileBytes = 262144;

// Whether `address` is one bare numeric IPv4 or IPv6 address of 1 to 64
// characters, exactly as written (no port, brackets, blanks or NUL).
[[nodiscard]] bool isValidPeerAddress(std::string_view address);

// The valid addresses of the file, at most 1024 in file order; empty when the
// file is missing, unreadable or larger than 262144 bytes. Throws when the
// data directory cannot be created.
[[nodiscard]] std::set<std::string> loadPeers();

// Replaces the file with the valid (trimmed) addresses of `peers`, at most
// the 1024 first in order, through "peers.wpk.tmp" synced to disk and
// renamed over it; a failed write leaves the old file. Throws when the data
// directory cannot be created or a failed temporary file cannot be removed.
void savePeers(const std::set<std::string>& peers);

}  // namespace PeerStore
