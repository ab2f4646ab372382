/*
 * Points file descriptor 2 at a temporary file and reads that file back while the redirection
 * lasts. The constructor keeps a duplicate of the old descriptor for the destructor to restore.
 * Both flush the streams before switching, and text() flushes before reading.
 */
#include "support/StderrCapture.h"

#include <iostream>
#include <stdexcept>

#include <unistd.h>

namespace orvane::test {
namespace {

// Whatever the streams still buffer belongs to the side it was written on.
void flushStandardError() {
    std::cerr.flush();
    std::clog.flush();
    std::fflush(stderr);
}

}  // namespace

StderrCapture::StderrCapture() : capture_(std::tmpfile()) {
    if (!capture_) throw std::runtime_error("cannot create the standard error capture file");
    flushStandardError();
    savedStderr_ = ::dup(STDERR_FILENO);
    if (savedStderr_ < 0) throw std::runtime_error("cannot duplicate standard error");
    // The destructor does not run when the constructor throws, so the duplicate must be closed by
    // hand here; capture_ closes itself.
    if (::dup2(::fileno(capture_.get()), STDERR_FILENO) < 0) {
        ::close(savedStderr_);
        throw std::runtime_error("cannot redirect standard error");
    }
}

StderrCapture::~StderrCapture() {
    flushStandardError();
    ::dup2(savedStderr_, STDERR_FILENO);
    ::close(savedStderr_);
}

std::string StderrCapture::text() const {
    flushStandardError();
    const int fd = ::fileno(capture_.get());
    std::string text;
    char buffer[4096];
    for (off_t offset = 0;;) {
        // Descriptor 2 shares its file position with this one, so reading at an explicit offset
        // leaves the place of the next write alone.
        const ssize_t got = ::pread(fd, buffer, sizeof(buffer), offset);
        if (got < 0) throw std::runtime_error("cannot read the standard error capture file");
        if (got == 0) break;
        text.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
    return text;
}

std::vector<std::string> StderrCapture::lines() const {
    const std::string all = text();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(all.substr(start));
            break;
        }
        // Empty lines are kept: "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a".
        lines.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace orvane::test
