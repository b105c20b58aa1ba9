// Test support for discovery: child processes whose output lines are read with
// time-outs, probe engines that speak JSON lines, and a pair of network
// namespaces joined by veth links (root only). Used by the tests and by the
// benchmark.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace discoverytest {

inline int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs a shell command; true when it exits 0.
inline bool shell(const std::string& command) {
    int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child process with a pipe to its standard input and one from its
// standard output; standard error stays the test's. The destructor closes its
// input, waits up to 3 s for it to end, then kills it.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            setpgid(0, 0);  // its own group: killed with its children
            std::vector<char*> args;
            for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = out[0];
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }

    bool running() const { return pid > 0; }
    pid_t id() const { return pid; }

    void send(const std::string& line) {
        if (input < 0) return;
        std::string text = line + "\n";
        ssize_t ignored = write(input, text.data(), text.size());
        (void)ignored;
    }

    // The next output line, or nothing when `timeout` passed or output ended.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto end = buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            if (output < 0) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{output, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t got = read(output, chunk, sizeof chunk);
            if (got <= 0) {
                close(output);
                output = -1;
                continue;
            }
            buffer.append(chunk, static_cast<size_t>(got));
        }
    }

    // Reads lines until one satisfies `match`; every line read is kept in `seen`.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = readLine(left);
            if (!line) return std::nullopt;
            seen.push_back(*line);
            if (match(*line)) return line;
        }
    }

    void kill(int signal = SIGKILL) {
        if (pid > 0) ::kill(-pid, signal);
    }

    void stop() {
        if (input >= 0) {
            close(input);
            input = -1;
        }
        if (pid > 0) {
            for (int i = 0; i < 300; ++i) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                usleep(10000);
            }
            if (pid > 0) {
                ::kill(-pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
            }
        }
        if (output >= 0) {
            close(output);
            output = -1;
        }
    }

    std::vector<std::string> seen;

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string buffer;
};

// An engine run by oblinor-discovery-probe (path in OBLINOR_PROBE), optionally
// inside a namespace, reporting JSON lines.
class Probe {
public:
    Probe(const std::string& probePath, const std::string& netns, std::vector<std::string> options)
        : process(command(probePath, netns, std::move(options))) {}

    static std::vector<std::string> command(const std::string& probePath, const std::string& netns,
                                            std::vector<std::string> options) {
        std::vector<std::string> argv;
        if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
        argv.push_back(probePath);
        argv.insert(argv.end(), options.begin(), options.end());
        return argv;
    }

    // The next event of `kind` whose fields satisfy `match`.
    std::optional<nlohmann::json> waitFor(const std::string& kind,
                                          const std::function<bool(const nlohmann::json&)>& match,
                                          std::chrono::milliseconds timeout) {
        auto line = process.waitForLine(
            [&](const std::string& text) {
                auto event = nlohmann::json::parse(text, nullptr, false);
                return !event.is_discarded() && event.value("event", "") == kind && match(event);
            },
            timeout);
        if (!line) return std::nullopt;
        return nlohmann::json::parse(*line);
    }
    std::optional<nlohmann::json> waitFor(const std::string& kind, std::chrono::milliseconds timeout) {
        return waitFor(kind, [](const nlohmann::json&) { return true; }, timeout);
    }
    // Whether any line read so far is an event of `kind` matching `match`.
    bool sawEvent(const std::string& kind, const std::function<bool(const nlohmann::json&)>& match) const {
        for (const auto& text : process.seen) {
            auto event = nlohmann::json::parse(text, nullptr, false);
            if (!event.is_discarded() && event.value("event", "") == kind && match(event)) return true;
        }
        return false;
    }
    // Reads for `duration`, keeping every line (to see what did not happen).
    void readFor(std::chrono::milliseconds duration) {
        process.waitForLine([](const std::string&) { return false; }, duration);
    }

    Process process;
};

// Two network namespaces "A" and "B" joined by `links` veth pairs; link i has
// 10.(200+i).x.1 in A and 10.(200+i).x.2 in B, with x from the pid. Names carry
// the pid and a counter; the destructor deletes the namespaces (and so the
// veths).
class NamespacePair {
public:
    explicit NamespacePair(int links = 1) {
        static int counter = 0;
        const std::string id = std::to_string(getpid()) + "-" + std::to_string(++counter);
        nsA = "oblA-" + id;
        nsB = "oblB-" + id;
        subnet = std::to_string(getpid() % 250);
        ok = shell("ip netns add " + nsA) && shell("ip netns add " + nsB);
        ok = ok && shell("ip -n " + nsA + " link set lo up") && shell("ip -n " + nsB + " link set lo up");
        for (int i = 0; ok && i < links; ++i) {
            // Interface names stay within 15 characters.
            std::string suffix = std::to_string(getpid() % 100000) + std::to_string(counter % 10) + std::to_string(i);
            std::string vethA = "oa" + suffix, vethB = "ob" + suffix;
            std::string net = "10." + std::to_string(200 + i) + "." + subnet + ".";
            ok = shell("ip link add " + vethA + " netns " + nsA + " type veth peer name " + vethB + " netns " + nsB) &&
                 shell("ip -n " + nsA + " addr add " + net + "1/24 dev " + vethA) &&
                 shell("ip -n " + nsB + " addr add " + net + "2/24 dev " + vethB) &&
                 shell("ip -n " + nsA + " link set " + vethA + " up") &&
                 shell("ip -n " + nsB + " link set " + vethB + " up");
            vethsA.push_back(vethA);
            vethsB.push_back(vethB);
            addressesA.push_back(net + "1");
            addressesB.push_back(net + "2");
        }
    }
    ~NamespacePair() {
        shell("ip netns del " + nsA + " 2>/dev/null");
        shell("ip netns del " + nsB + " 2>/dev/null");
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    bool ok = false;
    std::string nsA, nsB, subnet;
    std::vector<std::string> vethsA, vethsB, addressesA, addressesB;
};

inline bool isRoot() { return geteuid() == 0; }

}  // namespace discoverytest
