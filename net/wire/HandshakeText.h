// The handshake text that HELLO and HELLO_ACK carry: "1;" mining address ";"
// tip height ";" consensus hash. Pure functions of text; the check against
// the node's own consensus hash is OrvaneNode::processHandshake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::net {

inline constexpr std::string_view kHandshakeVersion = "1";

// The fields as repeated reading up to ";" yields them: an empty field
// between two separators counts, a separator at the very end adds no empty
// last field, and an empty text has none.
[[nodiscard]] std::vector<std::string> splitHandshakeFields(std::string_view text);

struct HandshakeFields {
    std::string miningAddress;  // empty, or 40 lowercase hex characters
    int32_t height = -1;        // tip height; -1 for an empty chain
    std::string consensusHash;  // 64 lowercase hex characters
};

// The four fields in their accepted forms; nullopt when any is malformed.
// A height is read as a signed decimal (leading white space and a sign
// allowed) that must fill its field and lie in -1 .. 2^31-1; one beyond what
// 64 bits hold is malformed like any other.
[[nodiscard]] std::optional<HandshakeFields> parseHandshakeFields(const std::vector<std::string>& fields);

// The text of a node with this address, height and consensus hash.
[[nodiscard]] std::string buildHandshakeText(const std::string& miningAddress, int64_t height,
                                             const std::string& consensusHash);

}  // namespace orvane::net
