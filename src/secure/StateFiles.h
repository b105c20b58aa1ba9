// Files in the secure-mode state directory: private to the user the engine
// runs as (the directory 0700, every file 0600) and replaced whole, so that a
// crash while writing leaves the old content, never half of the new.
#pragma once

#include <optional>
#include <string>

namespace Oblinor {

// Creates the directory (and its parents) when missing; the last one 0700.
bool ensurePrivateDirectory(const std::string& directory, std::string& error);
// Writes `content` to a new temporary file of mode 0600 beside `path`, syncs
// it and renames it over `path`.
bool writePrivateFile(const std::string& path, const std::string& content, std::string& error);
// The whole content of a regular file; nullopt when it does not exist. A file
// that others may read is made 0600 first.
std::optional<std::string> readPrivateFile(const std::string& path, std::string& error);

}  // namespace Oblinor
