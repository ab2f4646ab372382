// Peer keys, the text that names one connection: the normalised IP and the
// port ("192.0.2.1:9999", "[2001:db8::1]:9999"), and the bare IP that bans,
// rate limits and per-IP counts use. Pure text functions.
#pragma once

#include <string>

// Drops the "::ffff:" of an IPv4-mapped address ("::ffff:192.0.2.1"), then one
// pair of enclosing square brackets.
[[nodiscard]] std::string normalizeIp(std::string ip);

// The peer key of a remote address and port; an IPv6 address goes in brackets.
[[nodiscard]] std::string makePeerKey(const std::string& ip, int port);

// The bare normalised IP of a peer key or of a plain address; "" for "".
[[nodiscard]] std::string keyToIp(const std::string& key);
