/*
 * Hands the bytes to write(2) piece by piece, dropping from the front whatever each call accepted.
 */
#include "common/FileDescriptor.h"

#include <cerrno>

namespace orvane {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        // A zero return counts as failure too, because retrying it could loop forever.
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace orvane
