#include "daemon/LogStreams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>

namespace DaemonUtils {
namespace {

// A stream buffer without a buffer: every piece goes to the descriptor with
// write(2) at once, in as many calls as it takes, and counts as written
// whatever the descriptor said, so the stream never sets badbit. A log line
// the disk cannot take is lost; the next one is tried afresh.
class UnfailingFdBuffer final : public std::streambuf {
public:
    explicit UnfailingFdBuffer(int fd) : fd_(fd) {}

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        writeAll(&byte, 1);
        return c;
    }

    std::streamsize xsputn(const char* data, std::streamsize size) override {
        writeAll(data, static_cast<size_t>(size));
        return size;
    }

private:
    void writeAll(const char* data, size_t size) const {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;  // lost; the stream stays good for the next line
            data += written;
            size -= static_cast<size_t>(written);
        }
    }

    const int fd_;
};

// A buffer that is never destroyed. The standard streams are flushed by the
// library's own exit handler, which runs after the destructors of every
// static made later than it (these among them): a buffer destroyed by then
// would be flushed through a dead object.
union NeverDestroyedBuffer {
    explicit NeverDestroyedBuffer(int fd) : buffer(fd) {}
    ~NeverDestroyedBuffer() {}
    UnfailingFdBuffer buffer;
};

}  // namespace

void installUnfailingStandardStreams() {
    static NeverDestroyedBuffer out(STDOUT_FILENO);
    static NeverDestroyedBuffer err(STDERR_FILENO);
    std::cout.flush();
    std::cerr.flush();
    std::cout.rdbuf(&out.buffer);
    std::cerr.rdbuf(&err.buffer);
    std::cout.clear();
    std::cerr.clear();
}

std::string reopenLogOnStandardStreams(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
    std::cout.flush();
    std::cerr.flush();
    std::string reason;
    if (::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
        reason = std::string("cannot make ") + path + " the standard output: " + std::strerror(errno);
    }
    ::close(fd);
    return reason;
}

}  // namespace DaemonUtils
