/*
 * Runs open, write, fsync, close and rename in that order, so the target name only ever moves to a
 * file whose bytes were flushed first. The directory is flushed last, and its outcome does not
 * change the result.
 */
#include "common/FileReplace.h"

#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "common/FileDescriptor.h"

namespace orvane {

namespace {

// Makes the rename itself durable. Best effort: the new contents are in
// place either way.
void syncDirectoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare name such as "a.txt" has no parent part, so the current directory is flushed.
    const std::string directory = parent.empty() ? "." : parent.string();
    FileDescriptor handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() >= 0) (void)::fsync(handle.get());
}

}  // namespace

FileReplaceResult replaceFileContents(const std::string& path, std::string_view contents) {
    const std::string temporaryPath = path + ".tmp";
    // O_TRUNC discards what an interrupted earlier run left under this name; O_NOFOLLOW makes the
    // open fail on a symbolic link.
    FileDescriptor file(::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.get() < 0) return FileReplaceResult::OpenFailed;
    const bool written = writeAll(file.get(), contents) && ::fsync(file.get()) == 0;
    // close() comes first in the condition so that it runs even after a failed write.
    if (!file.close() || !written || std::rename(temporaryPath.c_str(), path.c_str()) != 0) {
        std::remove(temporaryPath.c_str());
        return FileReplaceResult::WriteFailed;
    }
    syncDirectoryOf(path);
    return FileReplaceResult::Replaced;
}

}  // namespace orvane
