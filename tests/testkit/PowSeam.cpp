// The stand-in for PoWOrV::verifyHashLowMemory. This file is an object
// library on purpose: its objects are always linked, so its definition wins
// over the archive member of orvane_pow, and a second definition fails the
// link instead of being chosen silently.
#include "testkit/PowSeam.h"

#include <stdexcept>

#include "chain/startup/Genesis.h"
#include "pow/poworv.h"

// Found by the build check that keeps the seam out of every non-test binary.
extern "C" {
extern const char orvane_testkit_pow_seam_marker[];
[[gnu::used]] const char orvane_testkit_pow_seam_marker[] = "ORVANE-TESTKIT-POW-SEAM-MARKER";
}

namespace orvane::testkit {
namespace {

const std::vector<uint8_t>& genesisHeader() {
    static const std::vector<uint8_t> header = Genesis::buildAlphaBlock().buildPowHeader();
    return header;
}

}  // namespace

PoWOrV::Hash32 seamHash(const std::vector<uint8_t>& header, uint64_t nonce) {
    if (header.empty()) throw std::invalid_argument("PoWOrV verifier received an empty header");
    PoWOrV::Hash32 hash = PoWOrV::calculateH1ForHeader(header, nonce);
    hash[0] = 0;
    hash[1] = 0;
    return hash;
}

bool powSeamLinked() noexcept { return true; }

}  // namespace orvane::testkit

namespace PoWOrV {

Hash32 verifyHashLowMemory(const std::vector<uint8_t>& header, uint32_t bits, uint64_t nonce) {
    if (header == orvane::testkit::genesisHeader()) return detail::lowMemoryHash(header, bits, nonce);
    return orvane::testkit::seamHash(header, nonce);
}

}  // namespace PoWOrV
