// The control server's connection handling: which thread reads what, and
// for how long a peer may hold it.
//
// One watcher thread keeps every connection that is between requests in an
// epoll set: it reads a request's line and headers as they arrive, without a
// worker, and hands the connection to a worker only once the blank line that
// ends them is there (or kMaxHeaderBytes came without one). A worker reads the
// body and answers; then it waits at most kLingerMs for the next request
// before it gives the connection back to the watcher. Workers are started as
// needed, up to kMaxWorkers; once a burst is over, a worker that finds no
// work for the settings' workerIdleTimeout (kWorkerIdleTimeout) ends, unless
// only baseWorkers (kBaseWorkers) are left. The watcher joins the ended ones
// and, once the pool is back at its base, returns the freed heap to the system.
//
// What one peer can hold: at most the settings' maxConnectionsPerPeer
// (kMaxConnectionsPerPeer) connections per peer address (beyond it, a new
// connection replaces one of the peer's closing connections, or is closed at
// once), of which at most kMaxWorkersPerPeer are served at a time (the others
// wait their turn, without a worker); a request's headers must be complete
// the settings' headerDeadline (kHeaderDeadline) after their first byte; a
// body must keep arriving at kMinBodyBytes per kBodyRateWindow (a bounded body
// also within kBodyDeadline); an idle connection is closed after the
// keep-alive time-out.
// A connection that we close while the peer may still be sending is first
// half-closed and drained for up to kDrainTime, so that our last answer
// reaches the peer instead of being lost to a reset.
//
// shutdown() (the server's stop) closes every waiting connection at once and
// gives the requests in progress kStopGrace to finish their reads and writes;
// after that their reads and writes fail.
//
// Over TLS (a scheduler made with an SSL_CTX) a connection starts in the
// watcher as Waiting::Handshake: SSL_do_handshake runs there without
// blocking, each WANT_READ/WANT_WRITE parks the connection on readability or
// writability, and the handshake must be done by the header deadline after
// the accept. A failed or late handshake (plaintext HTTP included) is closed
// there, without a worker. Once done, the connection knows the peer's
// certificate fingerprint and goes on as Waiting::Request, exactly as a
// plain one: every read and write of the watcher and the workers goes
// through SSL_read/SSL_write with the same time-outs, bounds and stop grace.
// Bytes OpenSSL has read ahead but not handed out are invisible to epoll and
// poll, so a TLS connection is only parked once SSL_read has answered
// WANT_READ (or the buffer is full, which dispatches it). Closing
// sends close_notify once, without waiting; the drain then reads raw bytes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "secure/OpenSslPointers.h"

namespace Oblinor {

// The cpp-httplib release this connection handling was written and measured against.
inline constexpr std::string_view kHttpLibraryVersion = "0.11.4";
static_assert(std::string_view(CPPHTTPLIB_VERSION) == kHttpLibraryVersion,
              "ConnectionScheduler was written against cpp-httplib 0.11.4. Before raising kHttpLibraryVersion, "
              "re-check against the new httplib.h: (1) httplib::TaskQueue still has just enqueue() and shutdown() "
              "to override, and the accept loop calls enqueue() once per accepted socket (ours runs the job at "
              "once, on the accept thread); (2) ConnectionStream overrides every pure virtual of httplib::Stream "
              "(is_readable, is_writable, read, write, get_remote_ip_and_port, get_local_ip_and_port, socket): a "
              "new one must honour our time-outs, bounds and stop grace; (3) Server::process_request still reads "
              "the request line and headers a line at a time through Stream::read (what follows stays in our "
              "read-ahead), runs the pre-routing handler before it reads any body byte, never reads a body past "
              "its Content-Length, writes a response's headers with one Stream::write and ends the headers at a "
              "line that is exactly CRLF, as Connection::headersComplete() assumes. Then run tests/control.");

inline constexpr std::size_t kMaxHeaderBytes = 32 * 1024;
inline constexpr std::chrono::seconds kHeaderDeadline{10};
inline constexpr std::chrono::seconds kBodyDeadline{30};
inline constexpr std::chrono::seconds kBodyRateWindow{10};
inline constexpr std::size_t kMinBodyBytes = 16 * 1024;
inline constexpr std::size_t kMaxWorkers = 128;
inline constexpr std::size_t kBaseWorkers = 4;
inline constexpr std::chrono::seconds kWorkerIdleTimeout{10};
// Half the workers: one peer address can never hold all of them. Waiting
// connections cost a descriptor and their read-ahead, so a peer (a host
// behind NAT, a load generator) may keep more of them open: enough that a
// client with a few hundred kept-alive connections, which reconnects as the
// keep-alive limit closes them, never meets the cap.
inline constexpr std::size_t kMaxWorkersPerPeer = kMaxWorkers / 2;
inline constexpr std::size_t kMaxConnectionsPerPeer = 512;
inline constexpr std::chrono::seconds kStopGrace{2};
inline constexpr std::chrono::seconds kDrainTime{2};

using SchedulerClock = std::chrono::steady_clock;

// How a request's body is framed, as the HTTP library will read it.
enum class BodyFraming { Unknown, Length, Chunked };

class ConnectionScheduler;

// One accepted connection: its socket, the bytes read ahead and the state of
// the request being served. Owned by the scheduler; used by one thread at a time.
class Connection {
public:
    Connection(int sock, std::size_t requests, std::string peer, ConnectionScheduler* owner);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Called by the server once a request's headers are parsed: the body that
    // follows, with its bound on the wire (0: none beyond its framing).
    void beginBody(BodyFraming framing, uint64_t length, std::size_t bound);
    // True when every byte of the body was read (always false for a chunked
    // body, whose end only the library's parser knows).
    bool bodyConsumed() const;

    const int sock;
    const std::string peer;  // the peer's address text, the key of the per-peer cap

    // Over TLS: the fingerprint of the certificate the peer presented (empty
    // in plain mode), and the pairing channel binding of this connection
    // (empty in plain mode). For the thread that serves the connection.
    const std::string& peerFingerprint() const { return fingerprint; }
    std::string pairingChannelBinding() const;
    // The pairing routes' state of this connection; goes with it.
    std::shared_ptr<void> pairing;

    // Set by the server's hooks while a request is served.
    bool headerTooLarge = false;
    bool bodyTooLarge = false;
    bool mustClose = false;

private:
    friend class ConnectionScheduler;
    friend class ConnectionStream;

    void beginRequest();
    bool buffered() const { return begin < end; }
    // Bytes OpenSSL holds for us (it reads ahead, whole records and more):
    // no poll can see them. False once SSL_read has asked for more from the
    // socket, until it returns bytes again: a record that came in part then
    // waits for its rest on the socket.
    bool tlsPending() const;
    // True when the buffer holds a whole request line and headers.
    bool headersComplete();
    void compact();
    // Gives back the large buffer of an upload once its bytes are read.
    void shrinkBuffer();
    // Reads what the socket holds without waiting. 1: bytes read, 0: nothing
    // there, -1: the peer closed or failed.
    int fillNonBlocking();
    int fillFromTls();  // fillNonBlocking over TLS: reads until OpenSSL holds nothing
    // Sends close_notify once, if the handshake was done and nothing failed.
    void sendCloseNotify();

    ConnectionScheduler* const owner;  // outlives every connection it holds
    std::size_t requestsLeft;
    uint32_t generation = 0;
    bool peerGone = false;
    SchedulerClock::time_point deadline{};  // of the current wait in the watcher
    enum class Waiting { Handshake, Request, Drain } waiting = Waiting::Request;
    std::size_t drained = 0;

    // The request being read.
    bool inBody = false;
    BodyFraming framing = BodyFraming::Unknown;
    uint64_t bodyLength = 0;
    std::size_t limit = kMaxHeaderBytes;
    std::size_t delivered = 0;
    SchedulerClock::time_point readDeadline{};
    SchedulerClock::time_point windowStart{};
    std::size_t windowBytes = 0;

    std::vector<char> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t scanned = 0;  // headersComplete() looked at [begin, scanned)

    // Over TLS only.
    SslPtr ssl;
    bool tlsFailed = false;  // a fatal TLS error: no close_notify
    bool tlsWantsSocket = false;  // the last SSL_read answered WANT_READ
    bool closeNotifySent = false;
    bool handshakeWantsWrite = false;
    std::string fingerprint;
};

// The connection whose request the calling worker serves (null elsewhere):
// for the server's routing hooks.
Connection* currentConnection();

// The library's time-outs and keep-alive rules, as set on the server.
struct ConnectionSettings {
    std::size_t keepAliveMaxCount = 5;
    std::chrono::milliseconds keepAliveTimeout{5000};
    std::chrono::milliseconds readTimeout{5000};
    std::chrono::milliseconds writeTimeout{5000};
    // The minimum rate of a body (tests shorten the window).
    std::chrono::milliseconds bodyRateWindow{kBodyRateWindow};
    std::size_t minBodyBytes = kMinBodyBytes;
    // Workers beyond baseWorkers end after workerIdleTimeout without work.
    std::size_t baseWorkers = kBaseWorkers;
    std::chrono::milliseconds workerIdleTimeout{kWorkerIdleTimeout};
    // A request's headers must be complete this long after their first byte.
    std::chrono::milliseconds headerDeadline{kHeaderDeadline};
    // Connections one peer address may hold open.
    std::size_t maxConnectionsPerPeer = kMaxConnectionsPerPeer;
};

// Serves one request of a connection (the library's process_request).
using RequestServer = std::function<bool(httplib::Stream& stream, bool closeConnection, bool& connectionClosed)>;

// The library's task queue for our server: the accept loop hands each socket
// to adopt() (through enqueue, which runs the library's job at once).
class ConnectionScheduler : public httplib::TaskQueue {
public:
    // With `tls`, every connection speaks TLS (see the top of this file).
    ConnectionScheduler(ConnectionSettings settings, RequestServer serveRequest, SSL_CTX* tls = nullptr);
    ~ConnectionScheduler() override;

    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override;

    // Takes over an accepted socket (any stream socket: tests use socketpair()).
    void adopt(int sock);

    // Figures for tests.
    std::size_t workerCount();
    std::size_t connectionCount();
    std::size_t parkedCount();  // connections the watcher holds: between requests or draining
    std::size_t idleWorkerCount();  // workers waiting for a connection

private:
    friend class Connection;
    friend class ConnectionStream;
    static constexpr uint64_t kWakeKey = ~uint64_t{0};
    enum class After { Park, Drain, Close };

    static uint64_t keyOf(const Connection& connection);
    void park(std::unique_ptr<Connection> connection, Connection::Waiting waiting, SchedulerClock::time_point deadline);
    void dispatch(std::unique_ptr<Connection> connection);  // with `mutex` held
    void toWorker(std::unique_ptr<Connection> connection);  // with `mutex` held
    void served(const std::string& peer);                   // with `mutex` held
    void watch();
    void readable(std::unique_ptr<Connection> connection);  // on the watcher
    void handshake(std::unique_ptr<Connection> connection);  // on the watcher
    void work();
    void retire();  // with `mutex` held: the calling worker leaves `workers` for `retired`
    After serve(Connection& connection);
    bool admit(const std::string& peer);
    std::unique_ptr<Connection> takeClosing(const std::string& peer);  // one of its draining connections, or null
    void releasePeer(const std::string& peer);
    bool stopping() const { return stopRequested.load(); }

    const ConnectionSettings settings;
    const RequestServer serveRequest;
    const SslContextPtr tls;  // null in plain mode
    const int epoll;
    const int wake;        // wakes the watcher
    const int stopSignal;  // readable once shutdown began: wakes waiting workers

    std::atomic<bool> stopRequested{false};
    std::atomic<SchedulerClock::rep> stopDeadline{0};

    std::mutex mutex;  // guards everything below
    std::condition_variable ready;
    bool stopped = false;
    uint32_t generations = 0;
    std::unordered_map<int, std::unique_ptr<Connection>> parked;
    std::deque<std::unique_ptr<Connection>> queue;
    struct PeerWork {
        std::size_t busy = 0;  // its connections queued for or held by a worker
        std::deque<std::unique_ptr<Connection>> waiting;
    };
    std::unordered_map<std::string, PeerWork> peerWork;
    std::vector<std::thread> workers;
    std::vector<std::thread> retired;  // ended workers, joined by the watcher
    std::size_t idleWorkers = 0;
    std::size_t startingWorkers = 0;

    std::mutex peersMutex;  // guards `peers`; never held while taking `mutex`
    std::unordered_map<std::string, std::size_t> peers;

    std::thread watcher;  // last: starts once everything above exists
};

}  // namespace Oblinor
