// Keeping file access inside a chosen folder. A name from a peer is resolved
// against the folder's canonical path with every symbolic link followed; the
// result must be a regular file strictly inside the folder. Absolute names,
// empty names and names with NUL bytes are refused before any look-up.
#pragma once

#include <string>

namespace oblinor {

// The canonical path of an existing file or directory (every symbolic link
// followed), or empty.
std::string realPath(const std::string& path);

// The canonical path of an existing directory, or empty.
std::string canonicalDirectory(const std::string& path);

// The canonical path of `name` inside `root` (itself canonical) when it names a
// regular file there; empty with `why` set otherwise.
std::string resolveInside(const std::string& root, const std::string& name, std::string& why);

// True when `name` may be written inside `root` (itself canonical): a plain file
// name (no "/", not "." or ".."), and no entry of that name exists unless it is
// a regular file (a symbolic link placed there is refused, so a write cannot
// leave the folder).
bool writableInside(const std::string& root, const std::string& name, std::string& why);

// Size of a regular file, or -1.
long long fileSize(const std::string& path);

}  // namespace oblinor
