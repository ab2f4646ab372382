// The node's data directory: the default directory (HOME, or "." when unset,
// followed by "/.orvane"), unless "config.wpk" there names another one in its
// "[database]" section. No state: the configuration is read again, and the
// directory created when missing, on every call.
#pragma once

#include <string>

// The path of `name` inside the data directory, or the directory itself for
// an empty name. A configuration that cannot be read is reported on stderr
// and the default directory used; throws std::filesystem::filesystem_error
// when the data directory cannot be created.
[[nodiscard]] std::string getHomePath(const std::string& name);

// The default directory, where the PID file, the daemon log and "config.wpk" live.
namespace orvane {

[[nodiscard]] std::string getDefaultDirectory();

}  // namespace orvane
