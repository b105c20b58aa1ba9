// Pieces shared by the benchmarks' drivers and their parties: child
// processes (spawned directly, no shell), the clock, and the statistics every
// figure is reported with. Loopback ports and /proc figures of a process come
// from the tests' support (tests/support).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "LoopbackSockets.h"
#include "ProcessFigures.h"

namespace bench {

using testsupport::freePort;
using testsupport::procStatus;
using testsupport::resetPeakRss;
using testsupport::waitUntilListening;

// Starts `argv` (argv[0] a path) with stdout sent to `stdoutFd` when >= 0,
// /dev/null otherwise; stderr is inherited. Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, int stdoutFd = -1);
// Waits for `pid`; returns its exit code (128+signal when killed).
int waitFor(pid_t pid);
// Sends SIGTERM and waits.
int stop(pid_t pid);
// Runs `argv` to its end; returns the exit code, its output in `out`, the
// wall time from spawn to exit in `seconds` and, when asked, its peak RSS
// (VmHWM, sampled every 5 ms while it runs).
int run(const std::vector<std::string>& argv, std::string& out, double& seconds, long* maxRssKiB = nullptr);

double now();  // seconds, monotonic

// Lower-case hex SHA-256 of a file, or empty.
std::string sha256File(const std::string& path);

struct Summary {
    size_t count = 0;
    double median = 0, min = 0, max = 0, p99 = 0;
};
Summary summarise(std::vector<double> samples);
// "median 12.3 (min 11.0 - max 14.1, p99 14.0, n 5)"
std::string describe(const Summary& s, const char* format = "%.1f");

}  // namespace bench
