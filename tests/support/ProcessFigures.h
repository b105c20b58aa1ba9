// Figures of a running process read from /proc: a field of its status (RSS,
// peak RSS, threads), a new start for its peak RSS, and how many descriptors
// it has open.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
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

// The processor time `pid` has used so far, user and system, in seconds
// (in clock ticks, of 10 ms as a rule); -1 when gone.
inline double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t name = text.rfind(')');  // the command's name may hold spaces
    if (name == std::string::npos) return -1;
    std::istringstream fields(text.substr(name + 2));
    std::string field;
    long user = 0, system = 0;
    // After the name: state, then 10 fields, then utime and stime (fields 14 and 15 of the line).
    for (int i = 0; i < 11 && fields >> field; ++i) {
    }
    if (!(fields >> user >> system)) return -1;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}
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
