// The ECDSA verifier the wallet ran before it verified through libsecp256k1:
// OpenSSL's key import, the strict-DER check and OpenSSL's digest-verify, with
// the same report lines. Kept unchanged as the reference that the equivalence
// tests, the differential fuzz target and the verification benchmark hold the
// wallet's verdicts and lines against. Test-only: linked by test programs,
// fuzz targets and benchmarks, never by a production library. Stateless.
#pragma once

#include <iosfwd>
#include <string>

namespace orvane::testkit {

// True iff the hex DER signature (strict encoding, high S accepted) verifies
// over SHA-256 of the message's bytes under the key (66/130 hex characters,
// or the first 66 of 194); reasons go to `report`. Never throws.
[[nodiscard]] bool verifyEcdsaWithOpenSsl(const std::string& message, const std::string& signatureHex,
                                          const std::string& publicKeyHex, std::ostream& report) noexcept;

}  // namespace orvane::testkit
