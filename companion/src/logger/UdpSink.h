// Sends each log line as one UDP datagram. Not thread-safe; the logger
// serialises calls.
#pragma once

#include <string>

namespace Quarnel {

class UdpSink {
public:
    UdpSink() = default;
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;
    ~UdpSink();

    // Resolves host and opens a socket; false (reported once on standard error)
    // when the host does not resolve. An empty host or port 0 only closes.
    bool open(const std::string& host, unsigned short port);
    void send(const std::string& line);
    void close();
    bool isOpen() const { return socketFd >= 0; }

private:
    int socketFd = -1;
};

}  // namespace Quarnel
