// The surroundings every kit-linked test program runs in. Linking the object
// library orvane_testkit_process registers a GoogleTest global environment:
// before the first test HOME points to a fresh temporary directory and TZ is
// UTC (so data directories and timestamped log lines are the same on every
// machine), and every state root taken from the UTXO leaf digests is checked
// against a full computation; after the last test HOME and TZ are restored
// and the directory removed.
#pragma once

#include <filesystem>

namespace orvane::testkit {

// The temporary HOME of this test process; throws std::logic_error outside
// the run of the tests (before the environment is set up or after it is torn down).
[[nodiscard]] const std::filesystem::path& testHome();

}  // namespace orvane::testkit
