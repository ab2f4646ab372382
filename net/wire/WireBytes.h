// Byte views between the std::string payloads of frames and the ByteWriter
// and ByteReader of common/: the wire modules of net/ use these two so that
// byte order stays in ByteIO alone. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/ByteIO.h"

namespace orvane::net {

// The bytes of a text, borrowed.
[[nodiscard]] inline std::span<const uint8_t> wireBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The writer's bytes as a payload string.
[[nodiscard]] inline std::string wirePayload(const ByteWriter& writer) {
    const auto& bytes = writer.bytes();
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace orvane::net
