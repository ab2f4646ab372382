// One line of the network node's log on standard error. The line is written
// with a single call so that lines of concurrent connection threads do not
// interleave inside a line.
#pragma once

#include <string>

void netLog(std::string line);
