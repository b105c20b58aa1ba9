// Figures of a running process read from /proc: a field of its status (RSS,
// peak RSS, threads), a new start for its peak RSS, and how many descriptors
// it has open.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace testsupport {

// A field of /proc/PID/status ("VmRSS", "VmHWM" in KiB, "Threads"); -1 when gone.
inline long procStatus(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

inline long residentKiB(pid_t pid = ::getpid()) { return procStatus(pid, "VmRSS"); }
inline long peakResidentKiB(pid_t pid = ::getpid()) { return procStatus(pid, "VmHWM"); }
// Resets the peak (VmHWM) of `pid` to its current RSS.
inline void resetPeakRss(pid_t pid = ::getpid()) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The descriptors `pid` has open, without the one this count reads them
// through when `pid` is this process; -1 when gone.
inline int openDescriptors(pid_t pid = ::getpid()) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return pid == ::getpid() ? count - 1 : count;
}

}  // namespace testsupport
