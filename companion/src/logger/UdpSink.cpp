#include "logger/UdpSink.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace Quarnel {

namespace {
// The largest payload of one UDP datagram over IPv4.
constexpr size_t kMaxDatagram = 65507;
}  // namespace

int openUdpSinkSocket(const std::string& host, unsigned short port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (error != 0 || found == nullptr) {
        std::fprintf(stderr, "Quarnel logger: UDP log sink %s:%u not resolved: %s\n", host.c_str(), port,
                     gai_strerror(error));
        return -1;
    }
    int socketFd = -1;
    for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        int fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          candidate->ai_protocol);
        if (fd < 0) continue;
        // A connected datagram socket: send() needs no address per line.
        if (::connect(fd, candidate->ai_addr, candidate->ai_addrlen) == 0) {
            socketFd = fd;
            break;
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    if (socketFd < 0) std::fprintf(stderr, "Quarnel logger: UDP log sink %s:%u cannot be opened\n", host.c_str(), port);
    return socketFd;
}

UdpSink::~UdpSink() { close(); }

void UdpSink::replace(int socket) {
    if (socketFd >= 0) ::close(socketFd);
    socketFd = socket;
}

void UdpSink::send(const std::string& line) {
    if (socketFd < 0) return;
    const size_t length = line.size() < kMaxDatagram ? line.size() : kMaxDatagram;
    // Never block the logging thread; a full socket buffer or an unreachable
    // peer (ICMP error reported on a connected socket) loses only this line.
    (void)::send(socketFd, line.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace Quarnel
