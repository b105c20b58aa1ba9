#include "control/ControlHttpServer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <vector>

#include "control/Routes.h"

namespace Oblinor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadAhead = 4096;
constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
// How long a worker waits on a connection for its next request before it
// parks the connection (idle connections must not hold workers).
constexpr int kLingerMs = 10;

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int waitFor(int sock, short events, int timeoutMs) {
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
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

bool isUpload(const httplib::Request& request) {
    return request.method == "POST" && request.path == wire::pathOf(wire::RouteId::SendDeviceFile);
}

}  // namespace

// One accepted connection: its socket, read-ahead and the state of the
// request being read. Owned by the scheduler, used by one worker at a time.
class Connection {
public:
    explicit Connection(int sock, std::size_t requests) : sock(sock), requestsLeft(requests) {}
    ~Connection() {
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
    }

    void beginRequest() {
        limit = kMaxHeaderBytes;
        delivered = 0;
        deadline = Clock::now() + kHeaderDeadline;
        inBody = headerTooLarge = bodyTooLarge = mustClose = false;
    }
    // The headers are read: the body follows, bounded unless it is the upload's.
    void beginBody(bool unbounded) {
        delivered = 0;
        limit = unbounded ? kUnlimited : kMaxBodyBytes;
        deadline = unbounded ? Clock::time_point::max() : Clock::now() + kBodyDeadline;
        inBody = true;
    }
    bool buffered() const { return begin < end; }

    const int sock;
    std::size_t requestsLeft;
    uint32_t generation = 0;
    Clock::time_point idleDeadline{};

    // The request being read.
    std::size_t limit = kMaxHeaderBytes;
    std::size_t delivered = 0;
    Clock::time_point deadline{};
    bool inBody = false;
    bool headerTooLarge = false;
    bool bodyTooLarge = false;
    bool mustClose = false;

    std::vector<char> readAhead = std::vector<char>(kReadAhead);
    std::size_t begin = 0;
    std::size_t end = 0;
};

namespace {

// The connection whose request this worker thread is serving (for the
// library's pre-routing and error hooks, which run inside process_request).
thread_local Connection* currentConnection = nullptr;

// The library's Stream over a Connection: per-read and per-write time-outs as
// the library's, plus the bounds and deadline of the request being read.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(Connection& connection, std::chrono::milliseconds readTimeout,
                     std::chrono::milliseconds writeTimeout)
        : connection(connection), readTimeout(readTimeout), writeTimeout(writeTimeout) {}

    bool is_readable() const override {
        if (connection.buffered()) return true;
        int wait = static_cast<int>(readTimeout.count());
        if (connection.deadline != Clock::time_point::max()) wait = std::min(wait, millisecondsUntil(connection.deadline));
        if (wait <= 0) return false;
        return waitFor(connection.sock, POLLIN, wait) > 0;
    }
    bool is_writable() const override { return waitFor(connection.sock, POLLOUT, static_cast<int>(writeTimeout.count())) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (connection.delivered >= connection.limit) {
            // Past a bound: this request reads no further, and neither does the connection.
            if (connection.inBody) {
                connection.bodyTooLarge = true;
            } else {
                connection.headerTooLarge = true;
            }
            connection.mustClose = true;
            return -1;
        }
        if (connection.limit != kUnlimited) size = std::min(size, connection.limit - connection.delivered);
        if (!connection.buffered()) {
            if (!is_readable()) {
                connection.mustClose = true;
                return -1;
            }
            if (size >= connection.readAhead.size()) {
                const ssize_t n = receive(ptr, size);
                if (n > 0) connection.delivered += static_cast<std::size_t>(n);
                return n;
            }
            const ssize_t n = receive(connection.readAhead.data(), connection.readAhead.size());
            if (n <= 0) return n;
            connection.begin = 0;
            connection.end = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, connection.end - connection.begin);
        std::memcpy(ptr, connection.readAhead.data() + connection.begin, n);
        connection.begin += n;
        connection.delivered += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            const ssize_t n = ::send(connection.sock, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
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
    ssize_t receive(char* into, std::size_t size) {
        for (;;) {
            const ssize_t n = ::recv(connection.sock, into, size, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) connection.mustClose = true;
            return n;
        }
    }

    Connection& connection;
    std::chrono::milliseconds readTimeout;
    std::chrono::milliseconds writeTimeout;
};

}  // namespace

// The library's task queue for our server: the accept loop hands each socket
// over here (enqueue runs the library's job at once, which lands in
// adopt()). Idle connections wait in an epoll set watched by one thread; a
// connection with a request arriving goes to a worker. Workers are started as
// needed, up to kMaxWorkers, and live until shutdown.
class ConnectionScheduler : public httplib::TaskQueue {
public:
    explicit ConnectionScheduler(ControlHttpServer& server)
        : server(server), epoll(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeKey;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
        watcher = std::thread([this] { watch(); });
    }
    ~ConnectionScheduler() override {
        ::close(wake);
        ::close(epoll);
    }

    void enqueue(std::function<void()> fn) override { fn(); }

    // The accept loop has ended: close idle connections, let the requests in
    // progress finish, join every thread.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
        ready.notify_all();
        watcher.join();
        for (std::thread& worker : workers) worker.join();
        std::lock_guard<std::mutex> lock(mutex);
        parked.clear();
        queue.clear();
    }

    void adopt(int sock) {
        // A new client usually sends its request at once: a worker waits for
        // it a moment (serve() parks the connection otherwise).
        auto connection = std::make_unique<Connection>(sock, std::max<std::size_t>(server.keep_alive_max_count_, 1));
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopping) dispatch(std::move(connection));
    }

private:
    static constexpr uint64_t kWakeKey = ~uint64_t{0};

    static uint64_t keyOf(const Connection& connection) {
        return (static_cast<uint64_t>(connection.generation) << 32) | static_cast<uint32_t>(connection.sock);
    }

    // Waits (without a worker) for the connection's next request.
    void park(std::unique_ptr<Connection> connection) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;  // closed by the destructor
        connection->generation = ++generations;
        connection->idleDeadline = Clock::now() + std::chrono::seconds(server.keep_alive_timeout_sec_);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = keyOf(*connection);
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, connection->sock, &event) != 0) return;
        const int sock = connection->sock;
        parked[sock] = std::move(connection);
    }

    // Hands a connection to a worker; called with `mutex` held.
    void dispatch(std::unique_ptr<Connection> connection) {
        queue.push_back(std::move(connection));
        if (queue.size() > idleWorkers + startingWorkers && workers.size() < kMaxWorkers) {
            ++startingWorkers;
            workers.emplace_back([this] { work(); });
        } else {
            ready.notify_one();
        }
    }

    void watch() {
        std::vector<epoll_event> events(64);
        for (;;) {
            const int count = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                parked.clear();
                return;
            }
            for (int i = 0; i < count; ++i) {
                const uint64_t key = events[i].data.u64;
                if (key == kWakeKey) continue;
                const int sock = static_cast<int>(static_cast<uint32_t>(key));
                auto found = parked.find(sock);
                if (found == parked.end() || keyOf(*found->second) != key) continue;
                std::unique_ptr<Connection> connection = std::move(found->second);
                parked.erase(found);
                ::epoll_ctl(epoll, EPOLL_CTL_DEL, sock, nullptr);
                if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0 && (events[i].events & EPOLLIN) == 0) continue;
                dispatch(std::move(connection));
            }
            const Clock::time_point now = Clock::now();
            for (auto it = parked.begin(); it != parked.end();) {
                if (it->second->idleDeadline <= now) {
                    ::epoll_ctl(epoll, EPOLL_CTL_DEL, it->first, nullptr);
                    it = parked.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    void work() {
        const auto readTimeout = std::chrono::milliseconds(server.read_timeout_sec_ * 1000 + server.read_timeout_usec_ / 1000);
        const auto writeTimeout =
            std::chrono::milliseconds(server.write_timeout_sec_ * 1000 + server.write_timeout_usec_ / 1000);
        std::unique_lock<std::mutex> lock(mutex);
        --startingWorkers;
        for (;;) {
            ++idleWorkers;
            ready.wait(lock, [this] { return stopping || !queue.empty(); });
            --idleWorkers;
            if (queue.empty()) return;  // stopping
            std::unique_ptr<Connection> connection = std::move(queue.front());
            queue.pop_front();
            if (stopping) continue;  // not yet begun: closed like the library does
            lock.unlock();
            const bool keep = serve(*connection, readTimeout, writeTimeout);
            if (keep) park(std::move(connection));
            connection.reset();
            lock.lock();
        }
    }

    // Serves the connection's requests while they arrive without a pause.
    // True when it stays open for another request.
    bool serve(Connection& connection, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout) {
        ConnectionStream stream(connection, readTimeout, writeTimeout);
        if (!connection.buffered() && waitFor(connection.sock, POLLIN, kLingerMs) <= 0) return true;
        for (;;) {
            if (server.stopped() || connection.requestsLeft == 0) return false;
            connection.beginRequest();
            const bool closeConnection = connection.requestsLeft == 1;
            bool connectionClosed = false;
            currentConnection = &connection;
            const bool served = server.serveOne(stream, closeConnection, connectionClosed);
            currentConnection = nullptr;
            --connection.requestsLeft;
            if (!served || connectionClosed || connection.mustClose || connection.requestsLeft == 0) return false;
            // A client that keeps its connection busy usually sends its next
            // request at once: wait a moment for it before parking.
            if (!connection.buffered() && waitFor(connection.sock, POLLIN, kLingerMs) <= 0) return true;
        }
    }

    ControlHttpServer& server;
    const int epoll;
    const int wake;
    std::thread watcher;

    std::mutex mutex;
    std::condition_variable ready;
    bool stopping = false;
    uint32_t generations = 0;
    std::unordered_map<int, std::unique_ptr<Connection>> parked;
    std::deque<std::unique_ptr<Connection>> queue;
    std::vector<std::thread> workers;
    std::size_t idleWorkers = 0;
    std::size_t startingWorkers = 0;
};

ControlHttpServer::ControlHttpServer() {
    new_task_queue = [this]() -> httplib::TaskQueue* {
        auto* created = new ConnectionScheduler(*this);
        scheduler = created;
        return created;
    };
    set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
        Connection* connection = currentConnection;
        if (connection == nullptr) return HandlerResponse::Unhandled;
        const bool upload = isUpload(request);
        connection->beginBody(upload);
        // Two of the fields are the library's own (REMOTE_ADDR, REMOTE_PORT).
        if (request.headers.size() > kMaxHeaderFields + 2) {
            connection->mustClose = true;
            response.status = 400;
            response.set_header("Connection", "close");
            return HandlerResponse::Handled;
        }
        // The length as the library will read it (strtoull: a sign or junk included).
        if (!upload && request.has_header("Content-Length")) {
            const std::string text = request.get_header_value("Content-Length");
            const unsigned long long length = std::strtoull(text.c_str(), nullptr, 10);
            if (length > kMaxBodyBytes) {
                connection->mustClose = true;
                response.status = 413;
                response.set_header("Connection", "close");
                return HandlerResponse::Handled;
            }
        }
        return HandlerResponse::Unhandled;
    });
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
        Connection* connection = currentConnection;
        if (connection != nullptr && connection->bodyTooLarge) response.status = 413;
        if (connection != nullptr && connection->mustClose) response.set_header("Connection", "close");
        return HandlerResponse::Unhandled;
    }));
}

ControlHttpServer::~ControlHttpServer() = default;

bool ControlHttpServer::process_and_close_socket(socket_t sock) {
    if (scheduler == nullptr) {
        ::close(sock);
        return false;
    }
    scheduler->adopt(sock);
    return true;
}

bool ControlHttpServer::serveOne(httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
    return process_request(stream, closeConnection, connectionClosed, std::function<void(httplib::Request&)>());
}

}  // namespace Oblinor
