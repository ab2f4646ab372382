// Hex text of byte vectors for the wallet, the chain state and the network.
// toHex writes lower case; fromHex reads either case and throws
// std::runtime_error on an odd length or a non-hex character.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Two lowercase digits per byte; the empty vector gives the empty string.
[[nodiscard]] std::string toHex(const std::vector<uint8_t>& bytes);

// Decodes upper, lower or mixed case. Throws "Hex input must contain complete
// bytes" for an odd length and "Invalid hex byte at position N" (N the even
// offset of the bad pair) for any other character.
[[nodiscard]] std::vector<uint8_t> fromHex(const std::string& text);
