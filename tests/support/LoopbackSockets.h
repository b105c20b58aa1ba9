// Plain TCP sockets on loopback for tests and benchmarks: a free port, a
// listener, a connection, a readiness wait and a complete send. Every wait is
// bounded; nothing here raises SIGPIPE.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace testsupport {

// A port that nothing uses right now on any address (the OS picks it).
inline int freePort() {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(sock);
    return port;
}

// A socket listening on 127.0.0.1 at a port the OS picks (set in `port`), or
// -1. Only an `inheritable` one stays open in child processes.
inline int listenOnLoopback(int& port, int backlog = 8, bool inheritable = false) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(sock, backlog) != 0 || ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (sock >= 0) ::close(sock);
        return -1;
    }
    port = ntohs(address.sin_port);
    return sock;
}

// A TCP connection to 127.0.0.1:port, or -1.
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

// True once 127.0.0.1:port accepts connections; false after `timeout`.
inline bool waitUntilListening(int port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const int sock = connectTo(port);
        if (sock >= 0) {
            ::close(sock);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Sends all of `data`; false once the peer is gone (never a signal).
inline bool sendAll(int sock, const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(sock, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}
inline bool sendAll(int sock, std::string_view data) { return sendAll(sock, data.data(), data.size()); }

}  // namespace testsupport
