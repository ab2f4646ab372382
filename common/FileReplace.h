// Replaces a small file's contents so that a crash at any moment leaves
// either the old or the new contents, never a short file: the text goes to
// "<path>.tmp", is flushed to disk and renamed over the file. Callers that
// may run concurrently on the same path must serialise their calls.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

enum class FileReplaceResult {
    Replaced,
    OpenFailed,   // the temporary file could not be created; nothing changed
    WriteFailed,  // writing, flushing or renaming failed; the old file stays
};

[[nodiscard]] FileReplaceResult replaceFileContents(const std::string& path, std::string_view contents);

}  // namespace orvane
