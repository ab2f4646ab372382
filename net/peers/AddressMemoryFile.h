// What the node learned of the addresses in its book, kept across restarts
// in "peers.seen" beside "peers.wpk" (which stays one bare address a line,
// as other tools read it). One line per address:
//
//   <address> <handshake 0|1> <failed dials 0..255> <source group or ->
//
// separated by single blanks, ended by a line feed. The source group is the
// network group of the peer that announced the address ("-" when none did).
// A line that does not parse is skipped; a file above kMaxFileBytes is not
// read. The codec is pure; load and save touch the file and are serialised
// by the address book's lock, which every caller holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orvane::net {

inline constexpr uintmax_t kMaxAddressMemoryBytes = 262144;
inline constexpr int kMaxRememberedFailures = 255;

struct AddressMemory {
    bool handshake = false;  // a peer at this address completed a handshake
    int failures = 0;        // dials since the last handshake that did not end in one
    std::string sourceGroup;  // network group of the announcer; empty when none

    friend bool operator==(const AddressMemory&, const AddressMemory&) = default;
};

using AddressMemories = std::map<std::string, AddressMemory>;

// The file's text for `memories`, in address order.
[[nodiscard]] std::string encodeAddressMemories(const AddressMemories& memories);
// The entries of `text` that parse; later lines of one address win.
[[nodiscard]] AddressMemories decodeAddressMemories(std::string_view text);

// The memories in "peers.seen"; empty when it is missing, unreadable or too large.
[[nodiscard]] AddressMemories loadAddressMemories();
// Replaces "peers.seen" through a synced temporary file; false (with one line) when that failed.
bool saveAddressMemories(const AddressMemories& memories);

}  // namespace orvane::net
