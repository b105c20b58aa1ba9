// The control server's HTTP server: cpp-httplib's request handling behind our
// own connection handling (control/ConnectionScheduler.h says who reads what,
// and for how long).
//
// Bounds on what a client may send (the library has none for these):
// - the request line and headers of one request: kMaxHeaderBytes in all and
//   at most kMaxHeaderFields fields (otherwise 400), complete within
//   kHeaderDeadline of their first byte (otherwise the connection is dropped);
// - the body of every route but the file upload: kMaxBodyBytes on the wire.
//   A larger Content-Length is answered 413 before any of the body is read; a
//   chunked body is cut off at the bound, 413. Such a body must arrive within
//   kBodyDeadline;
// - the upload streams any length (its size rule is the route's own) at a
//   minimum rate (kMinBodyBytes per kBodyRateWindow). It must carry a length:
//   a chunked upload (any Transfer-Encoding) is answered 411, a multipart one
//   415, before the route or the observer sees it;
// - no Content-Encoding but identity, on any route: 415 before the body is
//   read (the library would otherwise inflate it without a bound);
// - a request without Content-Length or chunked body has an empty body (it
//   is not read until the connection closes);
// - parameters: at most kMaxParameters name=value fields in the query and a
//   form body together, otherwise 400 without calling the observer (the
//   library already bounds the target to 8 KiB and a form body to 8 KiB).
//
// The connection is closed after every answer to a request whose body was
// not read in full (a refusal, a 413, a GET with a body), after a request with
// a chunked body, and after an answer to a request that could not be parsed:
// what is left of it must never be taken for the next request. The keep-alive
// rules seen by clients stay the library's otherwise: at most
// keep_alive_max_count requests per connection, keep_alive_timeout seconds of
// idleness.
//
// In secure mode (made with a SecureMode) the connections speak TLS with a
// client certificate, and every request but the pairing routes' is answered
// 403 unless the connection's certificate is trusted when the request comes
// (so a revoked peer is refused on a kept-alive connection too); the refusal
// comes before any route or observer sees the request, and is logged.
#pragma once

#include <httplib.h>
#include <signal.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "control/ConnectionScheduler.h"

namespace Oblinor {

class SecureMode;

static_assert(std::string_view(CPPHTTPLIB_VERSION) == kHttpLibraryVersion,
              "ControlHttpServer was written against cpp-httplib 0.11.4 and reaches into httplib::Server. Before "
              "raising kHttpLibraryVersion, re-check against the new httplib.h: (1) the private virtual "
              "process_and_close_socket(socket_t), which the accept loop calls for every accepted socket: our "
              "override hands the socket to ConnectionScheduler in place of the library's own keep-alive loop, "
              "so it must still be virtual, keep its signature and be the only place that loop runs; (2) the "
              "protected process_request(Stream&, bool close_connection, bool& connection_closed, "
              "const std::function<void(Request&)>&), which serves one request on our stream; (3) the protected "
              "fields keep_alive_max_count_, keep_alive_timeout_sec_, read_timeout_sec_, read_timeout_usec_, "
              "write_timeout_sec_ and write_timeout_usec_, copied into ConnectionSettings; (4) the public "
              "new_task_queue, through which listen() takes our scheduler; (5) what the hooks assume: the "
              "pre-routing handler runs after the headers and before the body is read, the post-routing handler "
              "just before the answer is written, the Expect: 100-continue handler's refusal is answered with "
              "the response, every request carries the added REMOTE_ADDR and REMOTE_PORT headers, a body is "
              "chunked when Transfer-Encoding is 'chunked' and Content-Length is read with strtoull; (6) the "
              "Server constructor still sets SIGPIPE to ignored (SigpipeDisposition). Then run tests/control.");

inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr std::size_t kMaxParameters = 64;
// Requests per connection in secure mode (plain mode keeps the library's 5):
// a TLS handshake costs far more than a request, so a kept-alive client
// should rarely have to make a new one.
inline constexpr std::size_t kSecureKeepAliveRequests = 1000;

// The HTTP library's server constructor sets SIGPIPE to ignored for the whole
// process. A library must leave its host's signal dispositions alone (every
// socket of ours sends with MSG_NOSIGNAL instead): built before that
// constructor runs, this keeps the disposition found, and ControlHttpServer's
// constructor puts it back.
class SigpipeDisposition {
protected:
    SigpipeDisposition() { ::sigaction(SIGPIPE, nullptr, &found); }
    void restoreSigpipe() const { ::sigaction(SIGPIPE, &found, nullptr); }

private:
    struct sigaction found {};
};

class ControlHttpServer : private SigpipeDisposition, public httplib::Server {
public:
    // With `secure`, in secure mode (see above).
    explicit ControlHttpServer(std::shared_ptr<SecureMode> secure = nullptr);
    ~ControlHttpServer() override;

    // A scheduler that serves this server's routes on connections handed to
    // its adopt() (tests, fuzzing); listening makes one of its own. Shut it
    // down before the server goes.
    std::unique_ptr<ConnectionScheduler> makeScheduler() { return makeScheduler(connectionSettings()); }
    std::unique_ptr<ConnectionScheduler> makeScheduler(const ConnectionSettings& settings);
    // The library's time-outs and keep-alive rules as set on this server.
    ConnectionSettings connectionSettings() const;

private:
    // In secure mode: 403 when the request's connection is not trusted now
    // (the pairing routes excepted), else 0. Logs each refusal.
    int authorisationRefusal(const httplib::Request& request);

    // Called by the library's accept loop for every accepted socket (on the
    // accept thread): hands it to the scheduler.
    bool process_and_close_socket(socket_t sock) override;

    const std::shared_ptr<SecureMode> secure;  // null in plain mode
    ConnectionScheduler* scheduler = nullptr;  // set while listening

    // Refusals logged in the current second, and those not logged.
    std::mutex refusalLogMutex;
    SchedulerClock::time_point refusalLogSecond{};
    std::size_t refusalsLogged = 0;
    std::size_t refusalsUnlogged = 0;
};

}  // namespace Oblinor
