// The wall clock as the chain state's rules read it (mempool age, bans, the
// future-time limit of a transaction). It is one function in a file of its
// own so that a test program can link a stand-in clock in its place; nothing
// else may live in ChainClock.cpp.
#pragma once

#include <cstdint>

// Unix seconds now.
[[nodiscard]] int64_t chainUnixTime();
