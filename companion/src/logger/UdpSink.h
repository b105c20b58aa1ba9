// Sends each log line as one UDP datagram over a connected socket. Not
// thread-safe; the logger serialises calls. Opening the socket is separate
// (openUdpSinkSocket): resolving a host may take as long as the resolver
// does, so the logger does it without holding its lock.
#pragma once

#include <string>

namespace Quarnel {

// Resolves host and opens a datagram socket connected to it: the descriptor,
// or -1 (reported once on standard error) when the host does not resolve or no
// socket opens. Blocks while the resolver works.
int openUdpSinkSocket(const std::string& host, unsigned short port);

class UdpSink {
public:
    UdpSink() = default;
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;
    ~UdpSink();

    // Takes over `socket` (-1 for none) and closes the previous one.
    void replace(int socket);
    void send(const std::string& line);
    void close() { replace(-1); }
    bool isOpen() const { return socketFd >= 0; }

private:
    int socketFd = -1;
};

}  // namespace Quarnel
