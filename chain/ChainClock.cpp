/*
 * Reads the system clock in whole seconds through std::time.
 */
#include "chain/ChainClock.h"

#include <ctime>

int64_t chainUnixTime() { return static_cast<int64_t>(std::time(nullptr)); }
