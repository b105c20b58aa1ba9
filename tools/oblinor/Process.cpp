/*
 * Spawns a child with its two output streams on pipes and reads both in one poll loop until they
 * end, the deadline passes, the output limit is hit or poll fails. The count of open pipes drives
 * the loop and afterwards decides whether the child is killed. A spawned child is then waited for,
 * so that it doesn't stay behind as a zombie.
 */
#include "Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace oblinor {

ProcessResult runProcess(const std::vector<std::string>& argv, double timeoutSeconds, size_t maxOutput) {
    ProcessResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies made by dup2 stay open across exec, while the O_CLOEXEC pipe ends close there, so
    // the program starts with only descriptors 1 and 2 on the pipes.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its write ends: while a copy stays open here, read never reports end of
    // file and the loop runs on to the deadline.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        result.errors = "cannot run " + argv[0];
        return result;
    }
    result.started = true;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (auto& fd : fds) {
            // A finished pipe has fd -1, which poll ignores. POLLHUP must lead to a read too,
            // because that read returns the end of file that lowers `open`.
            if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(fd.fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fd.fd);
                fd.fd = -1;
                --open;
                continue;
            }
            if (fd.fd == out[0]) {
                // The chunk that would pass the limit is dropped whole: with maxOutput 100000 and
                // 65536 bytes held, a 40000-byte chunk ends the loop and output stays at 65536.
                if (result.output.size() + static_cast<size_t>(got) > maxOutput) {
                    result.errors = "output larger than the limit";
                    open = -1;  // stop reading; the child is killed below
                    break;
                }
                result.output.insert(result.output.end(), buffer, buffer + got);
            } else {
                result.errors.append(buffer, static_cast<size_t>(got));
                if (result.errors.size() > 4096) result.errors.erase(0, result.errors.size() - 4096);
            }
        }
    }
    for (auto& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    // Zero means both pipes have ended; a timeout, a poll failure or the output limit leaves it
    // nonzero.
    if (open != 0) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

}  // namespace oblinor
