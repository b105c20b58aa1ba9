#include "control/ConnectionScheduler.h"

#include <malloc.h>
#include <openssl/err.h>
#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>

#include "secure/SocketBio.h"
#include "secure/TlsContext.h"

namespace Oblinor {

namespace {

using Clock = SchedulerClock;

constexpr std::size_t kReadAhead = 4096;
// An upload's body streams through the connection's buffer: the library
// reads it 4 KiB at a time, so the buffer takes it from the socket in large
// blocks instead, one wait and one recv per block. The buffer shrinks back
// once the request is answered.
constexpr std::size_t kBodyReadAhead = 256 * 1024;
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;
// How long a worker waits on a connection for its next request before it
// gives it back to the watcher (idle connections must not hold workers).
constexpr int kLingerMs = 10;
// Over TLS, a write at least this long (a piece of a served file) is sent in
// large pieces rather than a record at a time (see beginGathering).
constexpr std::size_t kGatheredWriteBytes = 64 * 1024;

int millisecondsUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return 1 << 30;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int pollOne(int sock, short events, int timeoutMs) {
    pollfd entry{sock, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready;
    }
}

void addressText(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return;
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

std::string peerOf(int sock) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    std::string ip;
    int port = 0;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) addressText(address, length, ip, port);
    return ip;
}

thread_local Connection* servedConnection = nullptr;

// A server-side SSL over `sock`, or null.
SslPtr serverSsl(SSL_CTX* context, int sock) {
    // Our sockets stay blocking for the plain code; this BIO never waits
    // (the scheduler waits itself, with its deadlines) nor raises SIGPIPE.
    SslPtr ssl(SSL_new(context));
    BIO* bio = ssl ? makeSocketBio(sock) : nullptr;
    if (bio == nullptr) {
        ERR_clear_error();
        return nullptr;
    }
    SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns the BIO
    SSL_set_accept_state(ssl.get());
    return ssl;
}

}  // namespace

Connection* currentConnection() { return servedConnection; }

Connection::Connection(int sock, std::size_t requests, std::string peer, ConnectionScheduler* owner)
    : sock(sock), peer(std::move(peer)), owner(owner), requestsLeft(requests), buffer(kReadAhead) {}

Connection::~Connection() {
    sendCloseNotify();
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    owner->releasePeer(peer);
}

std::string Connection::pairingChannelBinding() const {
    return ssl ? Oblinor::pairingChannelBinding(ssl.get()) : std::string();
}

bool Connection::tlsPending() const { return ssl && !tlsWantsSocket && SSL_has_pending(ssl.get()) == 1; }

void Connection::sendCloseNotify() {
    if (!ssl || waiting == Waiting::Handshake || tlsFailed || closeNotifySent) return;
    closeNotifySent = true;
    ERR_clear_error();
    SSL_shutdown(ssl.get());  // our BIO never waits: what does not fit now is not sent
    ERR_clear_error();
}

void Connection::shrinkBuffer() {
    if (buffer.size() <= kMaxHeaderBytes || end - begin > kMaxHeaderBytes) return;
    compact();
    std::vector<char> smaller(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(kMaxHeaderBytes));
    buffer.swap(smaller);
}

void Connection::beginRequest() {
    shrinkBuffer();
    inBody = headerTooLarge = bodyTooLarge = mustClose = false;
    framing = BodyFraming::Unknown;
    bodyLength = 0;
    limit = kMaxHeaderBytes;
    delivered = 0;
    readDeadline = Clock::now() + owner->settings.headerDeadline;
}

void Connection::beginBody(BodyFraming bodyFraming, uint64_t length, std::size_t bound) {
    inBody = true;
    framing = bodyFraming;
    bodyLength = framing == BodyFraming::Length ? length : 0;
    delivered = 0;
    limit = bound == 0 ? static_cast<std::size_t>(-1) : bound;
    readDeadline = bound == 0 ? Clock::time_point::max() : Clock::now() + kBodyDeadline;
    if (bound == 0 && buffer.size() < kBodyReadAhead) {
        compact();
        buffer.resize(kBodyReadAhead);
    }
    windowStart = Clock::now();
    windowBytes = 0;
}

bool Connection::bodyConsumed() const {
    if (!inBody || framing == BodyFraming::Unknown || framing == BodyFraming::Chunked) return false;
    return delivered >= bodyLength;
}

bool Connection::headersComplete() {
    if (!buffered()) return false;
    // The library reads the request line first: an empty one is answered 400 at once.
    if (buffer[begin] == '\n' || (buffer[begin] == '\r' && end - begin >= 2 && buffer[begin + 1] == '\n')) return true;
    // Headers end at a line that is exactly CRLF (lines ending in a bare LF are skipped).
    std::size_t from = std::max(begin, scanned >= 2 ? scanned - 2 : 0);
    for (std::size_t i = from; i + 2 < end; ++i) {
        if (buffer[i] == '\n' && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return true;
    }
    scanned = end;
    return end - begin >= kMaxHeaderBytes;  // full: the library answers 400
}

void Connection::compact() {
    if (begin == 0) return;
    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
    end -= begin;
    scanned = scanned > begin ? scanned - begin : 0;
    begin = 0;
}

int Connection::fillNonBlocking() {
    compact();
    if (end == buffer.size()) {
        if (buffer.size() >= kMaxHeaderBytes) return 0;
        buffer.resize(std::min(buffer.size() * 2, kMaxHeaderBytes));
    }
    if (ssl) return fillFromTls();
    for (;;) {
        const ssize_t n = ::recv(sock, buffer.data() + end, buffer.size() - end, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n <= 0) {
            peerGone = true;
            return -1;
        }
        end += static_cast<std::size_t>(n);
        return 1;
    }
}

int Connection::fillFromTls() {
    bool read = false;
    for (;;) {
        if (end == buffer.size()) {
            // Full, which makes headersComplete() true: what OpenSSL still holds waits for the worker.
            if (buffer.size() >= kMaxHeaderBytes) return 1;
            buffer.resize(std::min(buffer.size() * 2, kMaxHeaderBytes));
        }
        ERR_clear_error();
        const int room = static_cast<int>(std::min<std::size_t>(buffer.size() - end, INT_MAX));
        const int n = SSL_read(ssl.get(), buffer.data() + end, room);
        if (n > 0) {
            end += static_cast<std::size_t>(n);
            read = true;
            tlsWantsSocket = false;
            continue;
        }
        const int error = SSL_get_error(ssl.get(), n);
        ERR_clear_error();
        tlsWantsSocket = error == SSL_ERROR_WANT_READ;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return read ? 1 : 0;
        if (read) return 1;  // the end is met again by the next read
        if (error != SSL_ERROR_ZERO_RETURN) tlsFailed = true;
        peerGone = true;
        return -1;
    }
}

// The library's Stream over a Connection: per-read and per-write time-outs as
// the library's, plus the bounds and deadlines of the request being read, and
// the stop grace.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection& connection, const ConnectionSettings& settings)
        : connection(connection), settings(settings) {}

    bool is_readable() const override { return connection.buffered() || waitFor(POLLIN, readDeadline()); }
    bool is_writable() const override { return waitFor(POLLOUT, Clock::now() + settings.writeTimeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (connection.inBody && connection.framing == BodyFraming::Length) {
            // Never past the announced length: what follows is the next request.
            const uint64_t left = connection.bodyLength - std::min(connection.bodyLength, uint64_t{connection.delivered});
            if (left == 0) return 0;
            size = static_cast<std::size_t>(std::min<uint64_t>(size, left));
        }
        if (connection.delivered >= connection.limit) {
            // Past a bound: this request reads no further, and neither does the connection.
            (connection.inBody ? connection.bodyTooLarge : connection.headerTooLarge) = true;
            connection.mustClose = true;
            return -1;
        }
        size = std::min(size, connection.limit - connection.delivered);
        if (!connection.buffered()) {
            if (!awaitInput()) {
                connection.mustClose = true;
                return -1;
            }
            // OpenSSL reads ahead itself: a body's block goes from its record straight to the library.
            if (size >= connection.buffer.size() || (connection.ssl && connection.inBody && size >= kReadAhead))
                return delivered(receive(ptr, size));
            connection.begin = connection.end = connection.scanned = 0;
            const ssize_t n = receive(connection.buffer.data(), connection.buffer.size());
            if (n <= 0) return n;
            connection.end = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, connection.end - connection.begin);
        std::memcpy(ptr, connection.buffer.data() + connection.begin, n);
        connection.begin += n;
        return delivered(static_cast<ssize_t>(n));
    }

    // All of it or nothing (the library writes a response's headers with one
    // call and ignores a short count); each wait is bounded like a read.
    ssize_t write(const char* ptr, size_t size) override {
        if (connection.ssl) return writeTls(ptr, size);
        std::size_t sent = 0;
        while (sent < size) {
            if (!is_writable()) return -1;
            const ssize_t n = ::send(connection.sock, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) return -1;
            sent += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(sent);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(connection.sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            addressText(address, length, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(connection.sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            addressText(address, length, ip, port);
    }
    socket_t socket() const override { return connection.sock; }

private:
    // As write(), through SSL_write: each record may go out in pieces.
    ssize_t writeTls(const char* ptr, size_t size) {
        SSL* ssl = connection.ssl.get();
        if (size >= kGatheredWriteBytes) beginGathering(ssl);
        std::size_t sent = 0;
        short awaited = POLLOUT;
        while (sent < size) {
            if (!waitFor(awaited, Clock::now() + settings.writeTimeout)) return failWrite();
            ERR_clear_error();
            const int piece = static_cast<int>(std::min<std::size_t>(size - sent, INT_MAX));
            const int n = SSL_write(connection.ssl.get(), ptr + sent, piece);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                awaited = POLLOUT;
                continue;
            }
            const int error = SSL_get_error(connection.ssl.get(), n);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_WRITE) awaited = POLLOUT;
            else if (error == SSL_ERROR_WANT_READ) awaited = POLLIN;
            else return failWrite();
        }
        for (;;) {
            const GatherFlush flushed = flushGathered(ssl);
            if (flushed == GatherFlush::Done) break;
            if (flushed == GatherFlush::Failed || !waitFor(POLLOUT, Clock::now() + settings.writeTimeout))
                return failWrite();
        }
        return static_cast<ssize_t>(sent);
    }

    // A write that failed or found a peer that takes nothing: no close_notify
    // follows, nor anything gathered.
    ssize_t failWrite() {
        connection.tlsFailed = connection.mustClose = true;
        dropGathered(connection.ssl.get());
        return -1;
    }

    Clock::time_point readDeadline() const {
        return std::min(Clock::now() + settings.readTimeout, connection.readDeadline);
    }

    // Waits for the next bytes within the per-read time-out and the request's
    // deadline; a body must also bring minBodyBytes (or its rest) in every
    // bodyRateWindow.
    bool awaitInput() {
        const Clock::time_point limit = readDeadline();
        for (;;) {
            if (!keepsPace() || stopExpired()) return false;
            Clock::time_point until = limit;
            if (connection.inBody) until = std::min(until, connection.windowStart + settings.bodyRateWindow);
            if (waitFor(POLLIN, until)) return true;
            if (Clock::now() >= limit) return false;
        }
    }

    bool keepsPace() {
        if (!connection.inBody || Clock::now() < connection.windowStart + settings.bodyRateWindow) return true;
        std::size_t needed = settings.minBodyBytes;
        if (connection.framing == BodyFraming::Length)
            needed = static_cast<std::size_t>(std::min<uint64_t>(needed, connection.bodyLength - connection.delivered +
                                                                             connection.windowBytes));
        if (connection.windowBytes < needed) return false;
        connection.windowStart = Clock::now();
        connection.windowBytes = 0;
        return true;
    }

    bool stopExpired() const {
        const ConnectionScheduler& scheduler = *connection.owner;
        return scheduler.stopping() && Clock::now() >= Clock::time_point(Clock::duration(scheduler.stopDeadline.load()));
    }

    ssize_t delivered(ssize_t n) {
        if (n > 0) {
            connection.delivered += static_cast<std::size_t>(n);
            if (connection.inBody) connection.windowBytes += static_cast<std::size_t>(n);
        }
        return n;
    }

    // Waits for `events` until `deadline`; once the scheduler stops, no longer
    // than its stop grace.
    bool waitFor(short events, Clock::time_point deadline) const {
        ConnectionScheduler& scheduler = *connection.owner;
        for (;;) {
            const bool stopping = scheduler.stopping();
            Clock::time_point until = deadline;
            if (stopping) until = std::min(until, Clock::time_point(Clock::duration(scheduler.stopDeadline.load())));
            const int timeout = millisecondsUntil(until);
            if (timeout <= 0) return false;
            if ((events & POLLIN) != 0 && connection.tlsPending()) return true;
            pollfd entries[2] = {{connection.sock, events, 0}, {scheduler.stopSignal, POLLIN, 0}};
            const int ready = ::poll(entries, stopping ? 1 : 2, timeout);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            if (entries[0].revents != 0) return true;
            // The stop began: wait on, within the grace.
        }
    }

    ssize_t receive(char* into, std::size_t size) {
        if (connection.ssl) return receiveTls(into, size);
        for (;;) {
            const ssize_t n = ::recv(connection.sock, into, size, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) connection.mustClose = connection.peerGone = true;
            return n;
        }
    }

    // As receive(), through SSL_read: a record that came in part waits for
    // its rest within the same time-outs as any read.
    ssize_t receiveTls(char* into, std::size_t size) {
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(connection.ssl.get(), into, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
            connection.tlsWantsSocket = false;
            if (n > 0) return n;
            const int error = SSL_get_error(connection.ssl.get(), n);
            ERR_clear_error();
            connection.tlsWantsSocket = error == SSL_ERROR_WANT_READ;
            if (error == SSL_ERROR_WANT_READ && awaitInput()) continue;
            if (error == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, readDeadline())) continue;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                connection.mustClose = true;
                return -1;
            }
            if (error != SSL_ERROR_ZERO_RETURN) connection.tlsFailed = true;
            connection.mustClose = connection.peerGone = true;
            return error == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
    }

    Connection& connection;
    const ConnectionSettings& settings;
};

ConnectionScheduler::ConnectionScheduler(ConnectionSettings settings, RequestServer serveRequest, SSL_CTX* tlsContext)
    : settings(settings),
      serveRequest(std::move(serveRequest)),
      tls(tlsContext),
      epoll(::epoll_create1(EPOLL_CLOEXEC)),
      wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stopSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (tls) SSL_CTX_up_ref(tls.get());  // ours as long as the scheduler lives
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
    watcher = std::thread([this] { watch(); });
}

ConnectionScheduler::~ConnectionScheduler() {
    if (watcher.joinable()) shutdown();
    ::close(stopSignal);
    ::close(wake);
    ::close(epoll);
}

void ConnectionScheduler::shutdown() {
    stopDeadline = (Clock::now() + kStopGrace).time_since_epoch().count();
    stopRequested = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stopSignal, &one, sizeof one);
    written = ::write(wake, &one, sizeof one);
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
    }
    ready.notify_all();
    if (watcher.joinable()) watcher.join();
    // No worker starts or retires once `stopped` is set.
    for (std::thread& worker : workers) worker.join();
    workers.clear();
    for (std::thread& worker : retired) worker.join();
    retired.clear();
    std::deque<std::unique_ptr<Connection>> left;
    std::unordered_map<int, std::unique_ptr<Connection>> waiting;
    std::unordered_map<std::string, PeerWork> turns;
    {
        std::lock_guard<std::mutex> lock(mutex);
        left.swap(queue);
        waiting.swap(parked);
        turns.swap(peerWork);
    }
    // Closed here, without a lock held.
}

bool ConnectionScheduler::admit(const std::string& peer) {
    std::lock_guard<std::mutex> lock(peersMutex);
    std::size_t& count = peers[peer];
    if (count >= settings.maxConnectionsPerPeer || stopping()) {
        if (count == 0) peers.erase(peer);
        return false;
    }
    ++count;
    return true;
}

std::unique_ptr<Connection> ConnectionScheduler::takeClosing(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = parked.begin(); it != parked.end(); ++it) {
        Connection& connection = *it->second;
        if (connection.peer != peer) continue;
        if (connection.waiting == Connection::Waiting::Drain) {
            ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
            std::unique_ptr<Connection> taken = std::move(it->second);
            parked.erase(it);
            return taken;
        }
    }
    return nullptr;
}

void ConnectionScheduler::adopt(int sock) {
    std::string peer = peerOf(sock);
    // At its cap, a peer's new connection takes the place of one of its
    // connections that only waits to close.
    if (!admit(peer)) {
        // The closing connection is closed, and its place freed, at the end of this statement.
        const bool madeRoom = !stopping() && takeClosing(peer) != nullptr;
        if (!madeRoom || !admit(peer)) {
            ::close(sock);
            return;
        }
    }
    auto connection = std::make_unique<Connection>(sock, std::max<std::size_t>(settings.keepAliveMaxCount, 1),
                                                   std::move(peer), this);
    if (tls) {
        connection->ssl = serverSsl(tls.get(), sock);
        if (!connection->ssl) return;
        // The handshake is the watcher's, and must be done by the header deadline.
        park(std::move(connection), Connection::Waiting::Handshake, Clock::now() + settings.headerDeadline);
        return;
    }
    // The request usually follows at once; the watcher reads its headers.
    park(std::move(connection), Connection::Waiting::Request, Clock::now() + settings.keepAliveTimeout);
}

std::size_t ConnectionScheduler::workerCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return workers.size();
}

std::size_t ConnectionScheduler::idleWorkerCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return idleWorkers;
}

std::size_t ConnectionScheduler::parkedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return parked.size();
}

std::size_t ConnectionScheduler::connectionCount() {
    std::lock_guard<std::mutex> lock(peersMutex);
    std::size_t total = 0;
    for (const auto& [peer, count] : peers) total += count;
    return total;
}

void ConnectionScheduler::releasePeer(const std::string& peer) {
    std::lock_guard<std::mutex> lock(peersMutex);
    auto found = peers.find(peer);
    if (found != peers.end() && --found->second == 0) peers.erase(found);
}

uint64_t ConnectionScheduler::keyOf(const Connection& connection) {
    return (static_cast<uint64_t>(connection.generation) << 32) | static_cast<uint32_t>(connection.sock);
}

void ConnectionScheduler::park(std::unique_ptr<Connection> connection, Connection::Waiting waiting,
                               Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    if (stopped) {
        lock.unlock();
        return;  // closed here, without a lock held
    }
    connection->generation = ++generations;
    connection->waiting = waiting;
    connection->deadline = deadline;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    if (waiting == Connection::Waiting::Handshake && connection->handshakeWantsWrite)
        event.events = EPOLLOUT | EPOLLRDHUP;
    event.data.u64 = keyOf(*connection);
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, connection->sock, &event) != 0) {
        lock.unlock();
        return;
    }
    const int sock = connection->sock;
    parked[sock] = std::move(connection);
}

void ConnectionScheduler::dispatch(std::unique_ptr<Connection> connection) {
    PeerWork& work = peerWork[connection->peer];
    if (work.busy >= kMaxWorkersPerPeer) {
        work.waiting.push_back(std::move(connection));
        return;
    }
    ++work.busy;
    toWorker(std::move(connection));
}

void ConnectionScheduler::served(const std::string& peer) {
    auto found = peerWork.find(peer);
    if (found == peerWork.end()) return;
    PeerWork& work = found->second;
    --work.busy;
    if (!work.waiting.empty()) {
        std::unique_ptr<Connection> next = std::move(work.waiting.front());
        work.waiting.pop_front();
        ++work.busy;
        toWorker(std::move(next));
    } else if (work.busy == 0) {
        peerWork.erase(found);
    }
}

void ConnectionScheduler::toWorker(std::unique_ptr<Connection> connection) {
    if (stopped) return;  // no new workers once shutdown() joins them
    queue.push_back(std::move(connection));
    if (queue.size() > idleWorkers + startingWorkers && workers.size() < kMaxWorkers) {
        ++startingWorkers;
        workers.emplace_back([this] { work(); });
    } else {
        ready.notify_one();
    }
}

void ConnectionScheduler::watch() {
    std::vector<epoll_event> events(64);
    for (;;) {
        const int count = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
        std::vector<std::unique_ptr<Connection>> woken;
        std::vector<std::unique_ptr<Connection>> expired;
        std::vector<std::thread> ended;
        bool settled = false;  // the last workers above the base pool have ended
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) return;  // shutdown() closes what is parked
            ended.swap(retired);
            settled = !ended.empty() && workers.size() <= settings.baseWorkers;
            const Clock::time_point now = Clock::now();
            for (int i = 0; i < count; ++i) {
                const uint64_t key = events[i].data.u64;
                if (key == kWakeKey) continue;
                const int sock = static_cast<int>(static_cast<uint32_t>(key));
                auto found = parked.find(sock);
                if (found == parked.end() || keyOf(*found->second) != key) continue;
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, sock, nullptr);
                // A peer that sends a byte before every wait still meets its deadline.
                (found->second->deadline <= now ? expired : woken).push_back(std::move(found->second));
                parked.erase(found);
            }
            for (auto it = parked.begin(); it != parked.end();) {
                if (it->second->deadline <= now) {
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
                    expired.push_back(std::move(it->second));
                    it = parked.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& connection : woken) {
            if (connection->waiting == Connection::Waiting::Handshake) handshake(std::move(connection));
            else readable(std::move(connection));
        }
        for (std::thread& worker : ended) worker.join();  // each has returned or is about to
#ifdef __GLIBC__
        // Each worker of a burst allocated from an arena of its own; what they
        // freed stays with the process until the arenas are trimmed.
        if (settled) ::malloc_trim(0);
#endif
        // `expired` closes its connections here, without a lock held.
    }
}

void ConnectionScheduler::handshake(std::unique_ptr<Connection> connection) {
    SSL* ssl = connection->ssl.get();
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl);
    if (result == 1) {
        connection->fingerprint = peerFingerprint(ssl);
        // Now as a fresh plain connection; its first request may have come with the handshake's end.
        connection->waiting = Connection::Waiting::Request;
        connection->deadline = Clock::now() + settings.keepAliveTimeout;
        readable(std::move(connection));
        return;
    }
    const int error = SSL_get_error(ssl, result);
    ERR_clear_error();
    // Not TLS, no certificate, or any other failure: closed here.
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return;
    connection->handshakeWantsWrite = error == SSL_ERROR_WANT_WRITE;
    const Clock::time_point deadline = connection->deadline;
    park(std::move(connection), Connection::Waiting::Handshake, deadline);
}

void ConnectionScheduler::readable(std::unique_ptr<Connection> connection) {
    if (connection->waiting == Connection::Waiting::Drain) {
        char sink[65536];
        for (;;) {
            const ssize_t n = ::recv(connection->sock, sink, sizeof sink, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n <= 0) return;  // the peer closed: done
            connection->drained += static_cast<std::size_t>(n);
            if (connection->drained >= kDrainBytes) return;
        }
        const Clock::time_point deadline = connection->deadline;
        park(std::move(connection), Connection::Waiting::Drain, deadline);
        return;
    }
    const bool fresh = !connection->buffered();
    if (connection->fillNonBlocking() < 0) return;
    if (connection->headersComplete()) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopped) dispatch(std::move(connection));
        return;
    }
    // The headers' deadline runs from their first byte.
    Clock::time_point deadline = connection->deadline;
    if (fresh && connection->buffered()) deadline = Clock::now() + settings.headerDeadline;
    park(std::move(connection), Connection::Waiting::Request, deadline);
}

void ConnectionScheduler::retire() {
    const auto self = std::find_if(workers.begin(), workers.end(),
                                   [](const std::thread& worker) { return worker.get_id() == std::this_thread::get_id(); });
    if (self == workers.end()) return;
    retired.push_back(std::move(*self));
    workers.erase(self);
}

void ConnectionScheduler::work() {
    std::unique_lock<std::mutex> lock(mutex);
    --startingWorkers;
    for (;;) {
        ++idleWorkers;
        const bool woken =
            ready.wait_for(lock, settings.workerIdleTimeout, [this] { return stopped || !queue.empty(); });
        --idleWorkers;
        if (stopped) return;  // what is queued is closed by shutdown()
        if (!woken) {
            if (workers.size() > settings.baseWorkers) {
                retire();
                return;
            }
            continue;
        }
        std::unique_ptr<Connection> connection = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        const After after = serve(*connection);
        lock.lock();
        served(connection->peer);
        lock.unlock();
        switch (after) {
        case After::Park: {
            connection->shrinkBuffer();
            const bool partial = connection->buffered();
            park(std::move(connection), Connection::Waiting::Request,
                 Clock::now() + (partial ? settings.headerDeadline : settings.keepAliveTimeout));
            break;
        }
        case After::Drain:
            // Our answer goes out before the FIN; what the peer still sends is read and dropped.
            connection->sendCloseNotify();
            ::shutdown(connection->sock, SHUT_WR);
            park(std::move(connection), Connection::Waiting::Drain, Clock::now() + kDrainTime);
            break;
        case After::Close:
            break;
        }
        connection.reset();
        lock.lock();
    }
}

ConnectionScheduler::After ConnectionScheduler::serve(Connection& connection) {
    ConnectionStream stream(connection, settings);
    for (;;) {
        if (stopping() || connection.requestsLeft == 0) return After::Close;
        connection.beginRequest();
        const bool closeConnection = connection.requestsLeft == 1;
        bool connectionClosed = false;
        servedConnection = &connection;
        const bool served = serveRequest(stream, closeConnection, connectionClosed);
        servedConnection = nullptr;
        --connection.requestsLeft;
        if (connection.peerGone) return After::Close;
        if (!served || connectionClosed || connection.mustClose || connection.requestsLeft == 0 || stopping())
            return After::Drain;
        // A client that keeps its connection busy usually sends its next
        // request at once: wait a moment for it before giving it back. The
        // moment is kLingerMs in all, not per byte: headers that trickle are
        // the watcher's, within their deadline.
        const Clock::time_point lingerEnd = Clock::now() + std::chrono::milliseconds(kLingerMs);
        while (!connection.headersComplete()) {
            const int left = millisecondsUntil(lingerEnd);
            // Bytes OpenSSL holds are taken before the connection is parked: epoll would never report them.
            if (!connection.tlsPending() && (left <= 0 || pollOne(connection.sock, POLLIN, left) <= 0))
                return After::Park;
            if (connection.fillNonBlocking() < 0) return After::Close;
        }
    }
}

}  // namespace Oblinor
