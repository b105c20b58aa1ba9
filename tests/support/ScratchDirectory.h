// A scratch directory under /tmp, removed with everything in it, and what the
// tests ask of the files in one.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// /tmp/oblinor-<name>-XXXXXX while it lives.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& name) {
        std::string pattern = "/tmp/oblinor-" + name + "-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        path = made ? made : "";
    }
    ~ScratchDirectory() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    // Makes the directory `name` inside it; returns its path.
    std::string sub(const std::string& name) const {
        const std::string dir = path + "/" + name;
        ::mkdir(dir.c_str(), 0700);
        return dir;
    }
    std::string path;
};

inline long long fileSize(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// The names in `dir` (without "." and "..").
inline std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* entry = ::readdir(d))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") out.push_back(entry->d_name);
        ::closedir(d);
    }
    return out;
}

}  // namespace testsupport
