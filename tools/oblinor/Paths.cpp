/*
 * Decides whether a name may be read or written inside a chosen folder, and looks up canonical
 * paths and file sizes. Reading and writing are judged differently: resolveInside() follows the
 * links and compares the resulting path with the root, while writableInside() takes a single path
 * component and looks at the entry itself. Both rely on a root that is already canonical, as
 * canonicalDirectory() returns it, and report a refusal through `why`.
 */
#include "Paths.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace oblinor {

std::string realPath(const std::string& path) {
    // With a null buffer realpath() allocates the result, which is why it is copied and then
    // freed.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string out = resolved;
    std::free(resolved);
    return out;
}

std::string canonicalDirectory(const std::string& path) {
    std::string resolved = realPath(path);
    struct stat info {};
    if (resolved.empty() || ::stat(resolved.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    return resolved;
}

std::string resolveInside(const std::string& root, const std::string& name, std::string& why) {
    if (root.empty()) {
        why = "no folder is served (start serve with --files DIR)";
        return {};
    }
    if (name.empty()) {
        why = "empty file name";
        return {};
    }
    if (name.find('\0') != std::string::npos) {
        why = "file name holds a NUL byte";
        return {};
    }
    if (name[0] == '/') {
        why = "absolute path refused";
        return {};
    }
    std::string resolved = realPath(root + "/" + name);
    if (resolved.empty()) {
        why = "no such file";
        return {};
    }
    // The trailing slash makes the comparison stop at a folder boundary: with root /srv/pub, the
    // path /srv/public/a does not start with "/srv/pub/". Root "/" already ends in one.
    std::string prefix = root == "/" ? "/" : root + "/";
    // The size test matters for root "/", where a name such as "." resolves to the prefix itself.
    if (resolved.compare(0, prefix.size(), prefix) != 0 || resolved.size() == prefix.size()) {
        why = "outside the served folder";
        return {};
    }
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "not a regular file";
        return {};
    }
    return resolved;
}

bool writableInside(const std::string& root, const std::string& name, std::string& why) {
    if (root.empty()) {
        why = "no inbox (start serve with --inbox DIR)";
        return false;
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        why = "not a plain file name";
        return false;
    }
    struct stat info {};
    std::string path = root + "/" + name;
    // lstat() does not follow a link, so a symbolic link shows up as one and is refused even when
    // it points to a regular file.
    if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        why = "an entry of that name exists and is not a regular file";
        return false;
    }
    return true;
}

long long fileSize(const std::string& path) {
    struct stat info {};
    // An empty file gives 0, so callers must test for a negative result and not for zero.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long long>(info.st_size);
}

}  // namespace oblinor
