#include "control/DeviceClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "secure/SecureMode.h"
#include "secure/SocketBio.h"
#include "secure/TlsContext.h"

namespace Oblinor {

namespace {

constexpr std::size_t kReadAhead = 4096;
// The library reads a body 4 KiB at a time; a body that long or longer is
// taken from the socket in blocks of this size instead.
constexpr std::size_t kBodyReadAhead = 256 * 1024;
// Over TLS, a write at least this long (a piece of an uploaded file) is sent
// in large pieces rather than a record at a time (see beginGathering).
constexpr std::size_t kGatheredWriteBytes = 64 * 1024;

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

using Clock = std::chrono::steady_clock;

// Waits for `events` until `deadline`; false when it passed first.
bool waitUntil(int sock, short events, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 && waitFor(sock, events, static_cast<int>(std::min<long long>(left, INT_MAX)));
}

// One TLS step (a read, a write, the handshake) on a non-blocking socket,
// waiting for the socket as OpenSSL asks until `timeoutMs` has passed: what
// the step returned when positive, 0 at the peer's close_notify, -1 on an
// error or the time-out.
template <typename Step>
ssize_t tlsStep(SSL* ssl, int sock, int timeoutMs, Step step) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ERR_clear_error();
        const int n = step();
        if (n > 0) return n;
        const int error = SSL_get_error(ssl, n);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (error == SSL_ERROR_WANT_READ && waitUntil(sock, POLLIN, deadline)) continue;
        if (error == SSL_ERROR_WANT_WRITE && waitUntil(sock, POLLOUT, deadline)) continue;
        ERR_clear_error();
        return -1;
    }
}

int clampToInt(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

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
// With `tls` the bytes go through that TLS connection, each read and write
// within its time-out.
class DeviceStream final : public httplib::Stream {
public:
    DeviceStream(DeviceClient& client, int sock, SSL* tls, int readTimeoutMs, int writeTimeoutMs)
        : client(client), sock(sock), tls(tls), readTimeoutMs(readTimeoutMs), writeTimeoutMs(writeTimeoutMs) {}

    bool is_readable() const override {
        return begin < end || (tls != nullptr && SSL_has_pending(tls) == 1) || waitFor(sock, POLLIN, readTimeoutMs);
    }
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
            // A TLS read waits by itself: a readable socket may bring no data.
            if (tls == nullptr && !is_readable()) return -1;
            if (tls == nullptr && size >= kReadAhead && readAhead.size() < kBodyReadAhead)
                readAhead.resize(kBodyReadAhead);
            // OpenSSL reads ahead itself: a body's block goes from its record straight to the library.
            if (size >= readAhead.size() || (tls != nullptr && size >= kReadAhead)) {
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
        if (tls != nullptr) {
            // The socket's BIO sends with MSG_NOSIGNAL too.
            if (size < kGatheredWriteBytes)
                return tlsStep(tls, sock, writeTimeoutMs, [&] { return SSL_write(tls, ptr, clampToInt(size)); });
            // Each SSL_write may take one record only: the whole piece is gathered, then sent.
            beginGathering(tls);
            std::size_t sent = 0;
            while (sent < size) {
                const ssize_t n = tlsStep(tls, sock, writeTimeoutMs,
                                          [&] { return SSL_write(tls, ptr + sent, clampToInt(size - sent)); });
                if (n <= 0) {
                    dropGathered(tls);
                    return -1;
                }
                sent += static_cast<std::size_t>(n);
            }
            const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(writeTimeoutMs);
            for (;;) {
                const GatherFlush flushed = flushGathered(tls);
                if (flushed == GatherFlush::Done) return static_cast<ssize_t>(sent);
                if (flushed == GatherFlush::Failed || !waitUntil(sock, POLLOUT, deadline)) {
                    dropGathered(tls);
                    return -1;
                }
            }
        }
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
        if (tls != nullptr)
            return tlsStep(tls, sock, readTimeoutMs, [&] { return SSL_read(tls, into, clampToInt(size)); });
        for (;;) {
            const ssize_t n = ::recv(sock, into, size, 0);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    }

    DeviceClient& client;
    const int sock;
    SSL* const tls;
    const int readTimeoutMs;
    const int writeTimeoutMs;
    std::vector<char> readAhead = std::vector<char>(kReadAhead);
    std::size_t begin = 0;
    std::size_t end = 0;
};

DeviceClient::DeviceClient(const std::string& host, int port, std::shared_ptr<SecureMode> secure)
    : httplib::ClientImpl(host, port), secure(std::move(secure)) {
    set_connection_timeout(5, 0);
    set_read_timeout(5, 0);
    set_write_timeout(5, 0);
    // Without it a kept-alive request waits for the peer's delayed ACK.
    set_tcp_nodelay(true);
    // Inflating would let a small answer fill any amount of memory.
    set_decompress(false);
}

DeviceClient::~DeviceClient() {
    // The library's destructor closes the socket without a word about TLS.
    std::lock_guard<std::mutex> lock(socket_mutex_);
    dropTls(true);
}

std::string DeviceClient::errorText(const httplib::Result& result) const {
    return failureText.empty() ? httplib::to_string(result.error()) : failureText;
}

std::string DeviceClient::pairingAddress() const {
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return host + ":" + std::to_string(port_);
}

bool DeviceClient::connect(std::string& error) {
    std::lock_guard<std::recursive_mutex> requestLock(request_mutex_);
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (socket_.is_open()) return true;
    httplib::Error reason = httplib::Error::Success;
    if (create_and_connect_socket(socket_, reason)) return true;
    error = failureText.empty() ? httplib::to_string(reason) : failureText;
    return false;
}

bool DeviceClient::create_and_connect_socket(Socket& socket, httplib::Error& error) {
    // A TLS connection left from before belongs to a socket that has gone.
    dropTls(false);
    failureText.clear();
    refusalText.clear();
    if (!secure) return ClientImpl::create_and_connect_socket(socket, error);
    if (pairingConnection && connections > 0) {
        failureText = "the pairing connection closed";
        error = httplib::Error::Connection;
        return false;
    }
    if (!ClientImpl::create_and_connect_socket(socket, error)) return false;
    ++connections;
    if (!handshake(socket.sock)) {
        shutdown_socket(socket);
        close_socket(socket);
        error = httplib::Error::SSLConnection;
        return false;
    }
    return true;
}

bool DeviceClient::handshake(int sock) {
    // Non-blocking, so that every TLS step waits no longer than its time-out.
    const int flags = ::fcntl(sock, F_GETFL);
    if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        failureText = "TLS handshake failed: the socket cannot be made non-blocking";
        return false;
    }
    SslPtr ssl(SSL_new(secure->clientContext()));
    BIO* bio = ssl ? makeSocketBio(sock) : nullptr;
    if (bio == nullptr) {
        failureText = "TLS handshake failed: out of memory";
        return false;
    }
    SSL_set_bio(ssl.get(), bio, bio);
    const int timeoutMs = toMilliseconds(connection_timeout_sec_, connection_timeout_usec_);
    if (tlsStep(ssl.get(), sock, timeoutMs, [&] { return SSL_connect(ssl.get()); }) <= 0) {
        failureText = "TLS handshake failed";
        return false;
    }
    tlsConnection = std::move(ssl);
    tlsSocket = sock;
    return true;
}

bool DeviceClient::stillOpen() {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (!socket_.is_open() || !tlsConnection || tlsSocket != socket_.sock) return false;
    char byte = 0;
    ERR_clear_error();
    const int n = SSL_peek(tlsConnection.get(), &byte, 1);
    const bool quiet = n <= 0 && SSL_get_error(tlsConnection.get(), n) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
    return quiet;
}

void DeviceClient::shutdown_ssl(Socket& socket, bool shutdown_gracefully) {
    ClientImpl::shutdown_ssl(socket, shutdown_gracefully);
    dropTls(shutdown_gracefully);
}

void DeviceClient::dropTls(bool gracefully) {
    if (!tlsConnection) return;
    // One try at close_notify, without waiting: the socket closes next.
    if (gracefully && tlsSocket == socket_.sock) {
        ERR_clear_error();
        SSL_shutdown(tlsConnection.get());
        ERR_clear_error();
    }
    tlsConnection.reset();
    tlsSocket = -1;
}

bool DeviceClient::devicePaired() {
    const std::string fingerprint = peerFingerprint(tlsConnection.get());
    if (!fingerprint.empty() && secure->trust().trusts(fingerprint)) return true;
    const std::string address = pairingAddress();
    std::string pairedHere;
    for (const Pairing& pairing : secure->trust().list()) {
        if (pairing.address == address) pairedHere = pairing.fingerprint;
    }
    refusalText =
        "the device's certificate " + fingerprint +
        (pairedHere.empty() ? " is not paired" : " differs from the one paired at this address " + pairedHere);
    return false;
}

bool DeviceClient::process_socket(const Socket& socket, std::function<bool(httplib::Stream& stream)> callback) {
    // The library makes one call per request, so each answer starts a budget.
    current = Budget{answerLimit, 0, 0};
    failureText.clear();
    refusalText.clear();
    if (secure) {
        if (!tlsConnection || tlsSocket != socket.sock) {
            failureText = "no TLS connection on this socket";
            return false;
        }
        // Checked per request: a pairing revoked since the handshake counts.
        if (!pairingConnection && !devicePaired()) return false;
    }
    DeviceStream stream(*this, socket.sock, tlsConnection.get(), toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                        toMilliseconds(write_timeout_sec_, write_timeout_usec_));
    return callback(stream);
}

}  // namespace Oblinor
