// The comparison behind the start-up self-check, apart from the built-in
// values so that the mismatch path can be exercised.
#pragma once

#include <string>
#include <string_view>

namespace ConsensusSelfCheck {

// True (with two "[CONSENSUS] " lines on stderr) when the calculated hash is
// the expected one; otherwise writes the framed mismatch report and throws
// std::runtime_error "CONSENSUS VIOLATION: Modified Block detected - node
// incompatible with network".
bool requireConsensusHash(std::string_view expected, const std::string& calculated);

}  // namespace ConsensusSelfCheck
