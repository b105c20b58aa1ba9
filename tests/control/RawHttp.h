// HTTP over raw loopback sockets for the hostile input, fault and load tests
// of the control protocol: requests no Controller would send, and answers read
// as bytes. Every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "LoopbackSockets.h"

namespace rawhttp {

using Clock = std::chrono::steady_clock;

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
    const int sock = testsupport::connectTo(port);
    if (sock < 0) return std::string();
    testsupport::sendAll(sock, request);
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

}  // namespace rawhttp
