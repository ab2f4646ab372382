// An owned POSIX file descriptor, and the write loop every file writer here
// needs: write(2) may take fewer bytes than asked or be interrupted.
#pragma once

#include <unistd.h>

#include <string_view>

namespace orvane {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }
    // Closes now; false when the close reports an error, which for a file
    // just written can mean its bytes never reached the disk.
    [[nodiscard]] bool close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// Writes every byte, retrying short and interrupted writes; false on any
// other failure.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

}  // namespace orvane
