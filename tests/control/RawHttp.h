// Raw sockets, child processes and /proc figures for the hostile input, fault
// and load tests of the control protocol. Loopback only; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hardening {

using Clock = std::chrono::steady_clock;

inline int connectTo(int port) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

inline bool sendAll(int sock, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything the peer sends until it closes, or until `timeout`.
inline std::string receiveAll(int sock, std::chrono::milliseconds timeout, bool* closed = nullptr) {
    const auto deadline = Clock::now() + timeout;
    std::string out;
    char buffer[65536];
    if (closed) *closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd entry{sock, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// One request on a new connection ("Connection: close" is added); the answer's status, -1 without one.
inline int statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return -1;
    return std::atoi(answer.c_str() + 9);
}
inline std::string roundTrip(int port, const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const int sock = connectTo(port);
    if (sock < 0) return std::string();
    sendAll(sock, request);
    std::string answer = receiveAll(sock, timeout);
    ::close(sock);
    return answer;
}
inline int request(int port, const std::string& method, const std::string& target, const std::string& contentType = "",
                   const std::string& body = "", const std::string& extraHeaders = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders;
    if (!contentType.empty()) text += "Content-Type: " + contentType + "\r\n";
    if (!body.empty() || method == "PUT" || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    return statusOf(roundTrip(port, text));
}

// A child process with its standard input and output on pipes.
class Child {
public:
    explicit Child(const std::vector<std::string>& arguments) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        output = out[0];
    }
    ~Child() {
        if (input >= 0) ::close(input);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (output >= 0) ::close(output);
    }
    // The next line of its output, empty after `timeout` or at its end.
    std::string readLine(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const auto newline = pending.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::string();
            pollfd entry{output, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return std::string();
            char buffer[4096];
            const ssize_t n = ::read(output, buffer, sizeof buffer);
            if (n <= 0) return std::string();
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Lines until one starts with `prefix` (that line), or empty after `timeout`.
    std::string waitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            std::string line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (line.rfind(prefix, 0) == 0) return line;
            if (line.empty()) break;
        }
        return std::string();
    }
    void kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    // Closes its input (a serving peer then stops) and waits for its exit code.
    int finish() {
        if (input >= 0) ::close(input);
        input = -1;
        int status = 0;
        if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return -1;
    }
    pid_t pid = -1;

private:
    int input = -1;
    int output = -1;
    std::string pending;
};

inline long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

inline int openDescriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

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

// A scratch directory removed with everything in it.
class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/oblinor-hardening-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~Scratch() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string sub(const std::string& name) const {
        const std::string dir = path + "/" + name;
        ::mkdir(dir.c_str(), 0700);
        return dir;
    }
    std::string path;
};

}  // namespace hardening
