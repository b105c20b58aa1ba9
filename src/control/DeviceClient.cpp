#include "control/DeviceClient.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Oblinor {

namespace {

constexpr std::size_t kReadAhead = 4096;
// The library reads a body 4 KiB at a time; a body that long or longer is
// taken from the socket in blocks of this size instead.
constexpr std::size_t kBodyReadAhead = 256 * 1024;

int toMilliseconds(time_t seconds, time_t microseconds) {
    return static_cast<int>(seconds * 1000 + microseconds / 1000);
}

bool waitFor(int sock, short events, int timeoutMs) {
    pollfd entry{sock, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

void addressText(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

}  // namespace

// One request's view of the connection: the library's reads and writes with
// its time-outs, writes that never raise SIGPIPE, and reads that stop at the
// client's budget for this answer. The library reads lines (status line,
// headers, chunk framing) one byte at a time and everything else in larger
// pieces: reads of one byte count as lines, and the read-ahead keeps them
// from costing a system call each. A read of a whole 4 KiB block is a body's
// with more to come: from then on the read-ahead takes large blocks.
class DeviceStream final : public httplib::Stream {
public:
    DeviceStream(DeviceClient& client, int sock, int readTimeoutMs, int writeTimeoutMs)
        : client(client), sock(sock), readTimeoutMs(readTimeoutMs), writeTimeoutMs(writeTimeoutMs) {}

    bool is_readable() const override { return begin < end || waitFor(sock, POLLIN, readTimeoutMs); }
    bool is_writable() const override { return waitFor(sock, POLLOUT, writeTimeoutMs); }

    ssize_t read(char* ptr, size_t size) override {
        DeviceClient::Budget& budget = client.current;
        if (budget.used >= budget.limit || (size == 1 && budget.lineBytes >= kMaxAnswerHeadBytes)) {
            client.failureText = "AnswerTooLarge";
            return -1;
        }
        if (size == 1) ++budget.lineBytes;
        size = static_cast<std::size_t>(std::min<uint64_t>(size, budget.limit - budget.used));
        if (begin == end) {
            if (!is_readable()) return -1;
            if (size >= kReadAhead && readAhead.size() < kBodyReadAhead) readAhead.resize(kBodyReadAhead);
            if (size >= readAhead.size()) {
                const ssize_t n = receive(ptr, size);
                if (n > 0) budget.used += static_cast<uint64_t>(n);
                return n;
            }
            const ssize_t n = receive(readAhead.data(), readAhead.size());
            if (n <= 0) return n;
            begin = 0;
            end = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end - begin);
        std::memcpy(ptr, readAhead.data() + begin, n);
        begin += n;
        budget.used += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            // A peer that has closed makes this fail with EPIPE, not a signal.
            const ssize_t n = ::send(sock, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            addressText(address, length, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            addressText(address, length, ip, port);
    }
    socket_t socket() const override { return sock; }

private:
    ssize_t receive(char* into, std::size_t size) {
        for (;;) {
            const ssize_t n = ::recv(sock, into, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    DeviceClient& client;
    const int sock;
    const int readTimeoutMs;
    const int writeTimeoutMs;
    std::vector<char> readAhead = std::vector<char>(kReadAhead);
    std::size_t begin = 0;
    std::size_t end = 0;
};

DeviceClient::DeviceClient(const std::string& host, int port) : httplib::ClientImpl(host, port) {
    set_connection_timeout(5, 0);
    set_read_timeout(5, 0);
    set_write_timeout(5, 0);
    // Without it a kept-alive request waits for the peer's delayed ACK.
    set_tcp_nodelay(true);
    // Inflating would let a small answer fill any amount of memory.
    set_decompress(false);
}

std::string DeviceClient::errorText(const httplib::Result& result) const {
    return failureText.empty() ? httplib::to_string(result.error()) : failureText;
}

bool DeviceClient::process_socket(const Socket& socket, std::function<bool(httplib::Stream& stream)> callback) {
    // The library makes one call per request, so each answer starts a budget.
    current = Budget{answerLimit, 0, 0};
    failureText.clear();
    DeviceStream stream(*this, socket.sock, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                        toMilliseconds(write_timeout_sec_, write_timeout_usec_));
    return callback(stream);
}

}  // namespace Oblinor
