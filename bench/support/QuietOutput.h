// Keeps the node's and the wallet's report lines out of a benchmark's output
// while it lives. Standard error is silenced at the descriptor, not by
// swapping std::cerr's buffer, because the node's own threads write there at
// times of their own; std::cout's buffer is swapped for the wallet's progress
// lines. Scope it inside a benchmark function or its set-up: the benchmark
// report goes to std::cout once the function has returned.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <streambuf>

namespace orvane::bench {

class QuietOutput {
public:
    QuietOutput() : savedStderr_(::dup(2)), savedCout_(std::cout.rdbuf(&sink_)) {
        std::cerr.flush();
        const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0) {
            ::dup2(devNull, 2);
            ::close(devNull);
        }
    }
    ~QuietOutput() {
        std::cerr.flush();
        if (savedStderr_ >= 0) {
            ::dup2(savedStderr_, 2);
            ::close(savedStderr_);
        }
        std::cout.rdbuf(savedCout_);
    }
    QuietOutput(const QuietOutput&) = delete;
    QuietOutput& operator=(const QuietOutput&) = delete;

private:
    // Swallows everything written to it.
    class NullBuffer final : public std::streambuf {
    protected:
        int overflow(int c) override { return c; }
        std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    };

    NullBuffer sink_;
    int savedStderr_;
    std::streambuf* savedCout_;
};

}  // namespace orvane::bench
