// The one entry point of the low-memory verifier, the only thing in this
// file: every block check of the node goes through it, and a test program
// that must mine quickly links its own definition in place of this object.
// Anything else defined here would come along with it and clash with the stand-in.
#include "pow/poworv.h"

namespace PoWOrV {

Hash32 verifyHashLowMemory(const std::vector<uint8_t>& header, uint32_t bits, uint64_t nonce) {
    return detail::lowMemoryHash(header, bits, nonce);
}

}  // namespace PoWOrV
