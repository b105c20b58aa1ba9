// Plain-socket RTSP peers for the load, fault and hostile tests: a client
// that speaks just enough RTSP to start a TCP-interleaved PLAY (and then may
// stop reading), and helpers to send arbitrary bytes to the RTSP port. Loopback only; every
// receive is bounded by a time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "LoopbackSockets.h"

namespace rawrtsp {

using testsupport::sendAll;

inline int portOf(const std::string& url) {
    const auto hostStart = url.find("://") + 3;
    const auto colon = url.find(':', hostStart);
    const auto slash = url.find('/', hostStart);
    return std::stoi(url.substr(colon + 1, slash - colon - 1));
}

// A TCP connection to 127.0.0.1:port, or -1. receiveBuffer > 0 shrinks the
// socket's receive buffer (before connecting, so that the window follows).
inline int connectLoopback(int port, int receiveBuffer = 0, int timeoutMs = 3000) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads one RTSP response (headers and body by Content-Length), skipping any
// interleaved data in front of it. Empty on time-out or close.
inline std::string readResponse(int fd) {
    std::string data;
    char buffer[4096];
    for (int reads = 0; reads < 256; ++reads) {
        // Skip '$' frames at the front.
        while (data.size() >= 4 && data[0] == '$') {
            const size_t length = (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
            if (data.size() < 4 + length) break;
            data.erase(0, 4 + length);
        }
        const auto end = data.find("\r\n\r\n");
        if (!data.empty() && data[0] != '$' && end != std::string::npos) {
            size_t body = 0;
            const auto length = data.find("Content-Length: ");
            if (length != std::string::npos && length < end) body = std::stoul(data.substr(length + 16));
            if (data.size() >= end + 4 + body) return data.substr(0, end + 4 + body);
        }
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return std::string();
        data.append(buffer, static_cast<size_t>(got));
    }
    return std::string();
}

inline std::string header(const std::string& response, const std::string& name) {
    const auto at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    const auto start = at + name.size() + 4;
    return response.substr(start, response.find("\r\n", start) - start);
}

// The status code of an RTSP response, or 0.
inline int statusOf(const std::string& response) {
    if (response.rfind("RTSP/1.0 ", 0) != 0 || response.size() < 12) return 0;
    return std::stoi(response.substr(9, 3));
}

// DESCRIBE, SETUP of every stream with TCP interleaved transport, PLAY on
// one connection; returns the socket (the server then streams into it) or -1.
inline int playInterleaved(const std::string& url, int receiveBuffer = 0, std::string* why = nullptr) {
    int fd = connectLoopback(portOf(url), receiveBuffer);
    auto fail = [&](const std::string& text) {
        if (why) *why = text;
        if (fd >= 0) close(fd);
        return -1;
    };
    if (fd < 0) return fail("connect failed");
    int cseq = 1;
    if (!sendAll(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                         "\r\nAccept: application/sdp\r\n\r\n"))
        return fail("DESCRIBE not sent");
    const std::string sdp = readResponse(fd);
    if (statusOf(sdp) != 200) return fail("DESCRIBE: " + sdp.substr(0, sdp.find("\r\n")));
    std::string session;
    int channel = 0;
    for (size_t at = sdp.find("a=control:"); at != std::string::npos; at = sdp.find("a=control:", at + 1)) {
        const std::string control = sdp.substr(at + 10, sdp.find("\r\n", at) - at - 10);
        if (control == "*" || control.rfind("rtsp://", 0) == 0) continue;
        std::string request = "SETUP " + url + "/" + control + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                              "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                              std::to_string(channel + 1) + "\r\n";
        if (!session.empty()) request += "Session: " + session + "\r\n";
        channel += 2;
        if (!sendAll(fd, request + "\r\n")) return fail("SETUP not sent");
        const std::string answer = readResponse(fd);
        if (statusOf(answer) != 200) return fail("SETUP: " + answer.substr(0, answer.find("\r\n")));
        session = header(answer, "Session");
        session = session.substr(0, session.find(';'));
    }
    if (session.empty()) return fail("no stream set up");
    if (!sendAll(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\nSession: " + session +
                         "\r\n\r\n"))
        return fail("PLAY not sent");
    const std::string played = readResponse(fd);
    if (statusOf(played) != 200) return fail("PLAY: " + played.substr(0, played.find("\r\n")));
    return fd;
}

// Whether the peer closed `fd`: a read that returns 0 or a reset; drains what
// is buffered first (at most `maxBytes`), without blocking.
inline bool peerClosed(int fd, size_t maxBytes = 64u << 20) {
    char buffer[65536];
    size_t drained = 0;
    while (drained < maxBytes) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return true;
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        drained += static_cast<size_t>(got);
    }
    return false;
}

}  // namespace rawrtsp
