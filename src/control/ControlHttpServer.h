// The control server's HTTP server: cpp-httplib's request handling with our
// own connection handling in front of it.
//
// The library's own connection handling gives every connection a worker for
// its whole life, idle keep-alive waits included, from a fixed pool: a few
// idle clients stall everyone else for seconds. Here a connection holds a
// worker only while one of its requests is read and answered, and for at most
// 10 ms after it (or after the connection came) waiting for the next one;
// then it waits in one epoll set, without a worker, for up to the keep-alive
// time-out. A slow client holds a worker at most kHeaderDeadline while
// sending its headers and kBodyDeadline while sending a bounded body. The keep-alive
// rules seen by clients stay the library's: at most keep_alive_max_count
// requests per connection, keep_alive_timeout seconds of idleness.
//
// Bounds on what a client may send (the library has none for these):
// - the request line and headers of one request: kMaxHeaderBytes in all, at
//   most kMaxHeaderFields fields, complete within kHeaderDeadline: otherwise
//   400 (or the connection is dropped when not even the request line came);
// - the body of every route but the file upload: kMaxBodyBytes on the wire.
//   A larger Content-Length is answered 413 before any of the body is read; a
//   chunked body (or one without length) is cut off at the bound, 413. Such a
//   body must arrive within kBodyDeadline. The connection is closed after these
//   answers, since the rest of the body was not read;
// - the upload streams any length (its 32-bit size rule is the route's own)
//   with only the per-read time-out.
// - parameters: at most kMaxParameters name=value fields in the query and a
//   form body together, otherwise 400 without calling the observer (the
//   library already bounds the target to 8 KiB and a form body to 8 KiB);
// - worker threads: at most kMaxWorkers, started as needed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace Oblinor {

inline constexpr std::size_t kMaxHeaderBytes = 32 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kHeaderDeadline{10};
inline constexpr std::chrono::seconds kBodyDeadline{30};
inline constexpr std::size_t kMaxParameters = 64;
inline constexpr std::size_t kMaxWorkers = 128;

class ConnectionScheduler;

class ControlHttpServer : public httplib::Server {
public:
    ControlHttpServer();
    ~ControlHttpServer() override;

private:
    friend class ConnectionScheduler;
    // Called by the library's accept loop for every accepted socket (through
    // our task queue, on the accept thread): hands it to the scheduler.
    bool process_and_close_socket(socket_t sock) override;
    // One request of a connection; see process_request.
    bool serveOne(httplib::Stream& stream, bool closeConnection, bool& connectionClosed);
    bool stopped() const { return svr_sock_ == INVALID_SOCKET; }

    ConnectionScheduler* scheduler = nullptr;  // set while listening
};

}  // namespace Oblinor
