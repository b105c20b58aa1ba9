/*
 * Runs other programs as child processes and condenses measured samples into one line of text.
 * run() chains the process helpers: it spawns the child with a pipe as its stdout, drains the pipe
 * to end of file, then reaps the child and takes the time. A pid from spawn() has to be reaped
 * once, through waitFor() or stop(), and both pass a failed spawn's -1 on as -1. Samples go
 * through summarise() and then describe().
 */
#include "BenchSupport.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace bench {

pid_t spawn(const std::vector<std::string>& argv, int stdoutFd) {
    // These pointers borrow the strings in argv, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s: %d\n", args[0], error);
        return -1;
    }
    return pid;
}

int waitFor(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    // A signal handler can interrupt the wait, and giving up then would leave the child unreaped.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // An exit code of 3 comes back as 3, while death by SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int stop(pid_t pid) {
    if (pid < 0) return -1;
    ::kill(pid, SIGTERM);
    return waitFor(pid);
}

int run(const std::vector<std::string>& argv, std::string& out, double& seconds, long* maxRssKiB) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const double start = now();
    // The parent's write end is closed right after this, or the read loop would never see end of
    // file.
    pid_t pid = spawn(argv, pipeFds[1]);
    ::close(pipeFds[1]);
    out.clear();
    // The peak RSS is sampled while the child runs: the one wait4() reports
    // also counts this process's memory, from before the child's exec.
    long peak = -1;
    char buffer[4096];
    for (;;) {
        if (maxRssKiB) peak = std::max(peak, procStatus(pid, "VmHWM"));
        pollfd readable{pipeFds[0], POLLIN, 0};
        // When the peak is wanted, the 5 ms timeout brings a silent child back to the sampling
        // above; otherwise poll blocks until output or end of file.
        if (::poll(&readable, 1, maxRssKiB ? 5 : -1) == 0) continue;
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeFds[0]);
    // Reaping comes after draining because a child blocked on a full pipe would never exit.
    int code = waitFor(pid);
    seconds = now() - start;
    if (maxRssKiB) *maxRssKiB = peak;
    return code;
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

std::string sha256File(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> buffer(1 << 20);
    // Declared outside the loop so that a read error (-1) can be told from end of file (0)
    // afterwards.
    ssize_t got;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(context, buffer.data(), got);
    ::close(fd);
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, value, &length);
    EVP_MD_CTX_free(context);
    if (got < 0) return {};
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", value[i]);
        hex += two;
    }
    return hex;
}

// Sorts its own copy, so callers can still pair their samples by index.
Summary summarise(std::vector<double> samples) {
    Summary s;
    s.count = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    s.min = samples.front();
    s.max = samples.back();
    // Nearest rank: with fewer than 100 samples this is the largest.
    size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
    // For n = 250 the rank is ceil(247.5) = 248, which is index 247.
    s.p99 = samples[std::min(n, std::max<size_t>(rank, 1)) - 1];
    return s;
}

// The format must consume exactly one double.
std::string describe(const Summary& s, const char* format) {
    auto number = [&](double value) {
        char text[64];
        std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    return "median " + number(s.median) + " (min " + number(s.min) + " - max " + number(s.max) + ", p99 " +
           number(s.p99) + ", n " + std::to_string(s.count) + ")";
}

}  // namespace bench
