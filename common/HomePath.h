// The node's data directory: the default directory (HOME, or "." when unset
// or empty, followed by "/.orvane"), unless "config.wpk" there names another
// one in its "[database]" section. No state: the configuration is read again, and the
// directory created when missing, on every call.
#pragma once

#include <string>

// The path of `name` inside the data directory, or the directory itself for
// an empty name. In config.wpk's "[database]" section a line "path=<dir>"
// (blanks around "=" allowed, "~" or a leading "~/" read as HOME) puts the
// data directory at <dir>/.orvane. Throws std::runtime_error, saying what
// is wrong in one line, for a configuration that cannot be read or names a
// directory that cannot be created (the default is never used instead), and
// std::filesystem::filesystem_error when the default directory cannot be
// created.
[[nodiscard]] std::string getHomePath(const std::string& name);

namespace orvane {

// The default directory, where the PID file, the daemon log and "config.wpk"
// live: HOME (or "." when HOME is unset or empty) followed by "/.orvane".
[[nodiscard]] std::string getDefaultDirectory();

// Why the data directory cannot be used (what getHomePath would throw), in
// one line; empty when it can. Creates the directory as getHomePath does.
[[nodiscard]] std::string dataDirectoryProblem();

}  // namespace orvane
