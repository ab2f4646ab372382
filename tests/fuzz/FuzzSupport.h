// What the fuzz targets share: the input as text or bytes, the selector byte
// of the targets that cover a family of payloads, silence for the decoders'
// log lines, and the check that turns a broken promise of a decoder into a
// finding. A failed check names what broke and aborts, which libFuzzer
// reports as a crash and saves the input for. Header only; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

namespace orvane::fuzz {

[[nodiscard]] inline std::string_view asText(const uint8_t* data, size_t size) noexcept {
    return {reinterpret_cast<const char*>(data), size};
}

[[nodiscard]] inline std::span<const uint8_t> asBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "FUZZ CHECK FAILED: %s\n", what);
    std::abort();
}

inline void check(bool holds, const char* what) {
    if (!holds) fail(what);
}

// The decoders write a line to std::cerr for much of what they refuse; at
// thousands of inputs a second that would drown the fuzzer's own report.
// Reports of the sanitizers and of check() go to the stderr stream, which stays.
inline void silenceLogs() {
    struct Discard : std::streambuf {
        int overflow(int c) override { return c; }
        std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    };
    static Discard discard;
    std::cerr.rdbuf(&discard);
    std::clog.rdbuf(&discard);
}

// A target that covers several payloads of one family reads the first byte
// as the choice of decoder and the rest as the payload.
struct Selected {
    unsigned decoder = 0;
    std::string_view payload;
};

[[nodiscard]] inline Selected select(const uint8_t* data, size_t size, unsigned decoders) noexcept {
    if (size == 0) return {decoders, {}};  // no decoder: nothing to feed
    return {static_cast<unsigned>(data[0] % decoders), asText(data + 1, size - 1)};
}

}  // namespace orvane::fuzz
