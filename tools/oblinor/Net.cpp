/*
 * Opens short-lived IPv4 TCP sockets to answer questions about one port. Both port checks go
 * through bindTcp(), which hands its caller a listening socket to close, while waitForTcpServer()
 * comes from the other side and connects over loopback until something accepts. No socket outlives
 * the public call that opened it, so an answer holds for that moment only and another process can
 * take the port right afterwards.
 */
#include "Net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace oblinor {

// Returns a listening socket that the caller must close, or -1. Port 0 lets the kernel choose.
// Keep `port` within 0 to 65535: the cast keeps 16 bits, so 65536 would become 0.
static int bindTcp(int port, bool reuse) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int freeTcpPort() {
    int fd = bindTcp(0, false);
    if (fd < 0) return -1;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int port = -1;
    // The socket was bound to port 0, so only getsockname() can tell which port the kernel picked.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool tcpPortFree(int port) {
    // SO_REUSEADDR as servers set it: a port left in TIME_WAIT counts as free.
    int fd = bindTcp(port, true);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool waitForTcpServer(int port, std::chrono::milliseconds timeout, const std::function<bool()>& giveUp) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The deadline is looked at between tries only; a zero timeout returns false without trying
    // once.
    while (std::chrono::steady_clock::now() < deadline) {
        if (giveUp && giveUp()) return false;
        // Each try needs a new socket, because one whose connect() failed cannot portably be used
        // again.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace oblinor
