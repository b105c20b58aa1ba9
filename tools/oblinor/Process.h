// Running a helper program (ffmpeg for the test pattern) without a shell:
// the arguments are passed as they are, standard output is captured, the
// child starts with default signal handling, and it is killed when it runs
// past its deadline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oblinor {

struct ProcessResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;              // -1 when killed by a signal
    std::vector<uint8_t> output;    // standard output
    std::string errors;             // standard error, cut to its last 4 KiB
};

ProcessResult runProcess(const std::vector<std::string>& argv, double timeoutSeconds, size_t maxOutput);

}  // namespace oblinor
