/*
 * Adds the line end to its own copy before the write.
 */
#include "net/NetLog.h"

#include <iostream>

void netLog(std::string line) {
    line.push_back('\n');
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
}
