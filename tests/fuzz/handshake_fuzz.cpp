// The handshake text that HELLO and its answer HELLO_ACK carry, on hostile
// bytes: split into fields, then parsed. Neither throws; a refusal is an
// empty result. Splitting may drop only the separators (and one at the very
// end), and what parses must be built back into a text that parses to the
// same fields.
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "net/HandshakeText.h"

using orvane::fuzz::check;

namespace {

std::string joined(const std::vector<std::string>& fields) {
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i) text += (i == 0 ? "" : ";") + fields[i];
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = orvane::fuzz::asText(data, size);
    const std::vector<std::string> fields = splitHandshakeFields(text);
    const std::string back = joined(fields);
    check(back == text || back + ";" == text, "splitting lost more than the separators");

    const std::optional<HandshakeFields> parsed = parseHandshakeFields(fields);
    if (!parsed) return 0;
    const std::string built = buildHandshakeText(parsed->miningAddress, parsed->height, parsed->consensusHash);
    const std::optional<HandshakeFields> again = parseHandshakeFields(splitHandshakeFields(built));
    check(again && again->miningAddress == parsed->miningAddress && again->height == parsed->height &&
              again->consensusHash == parsed->consensusHash,
          "a parsed handshake builds a text that parses to other fields");
    return 0;
}
