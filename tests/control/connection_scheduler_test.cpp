// ConnectionScheduler as a unit, over socketpair(): a small request server of
// the test's own stands in for the HTTP library, so each test sees exactly what
// the scheduler hands over (which bytes, on which worker, when it closes).
// Parking of idle connections, read-ahead, the header bound and deadline, the
// per-peer cap and closes after unread bodies. One test drives a bare
// ControlHttpServer's route through the same scheduler.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LoopbackSockets.h"
#include "control/ConnectionScheduler.h"
#include "control/ControlHttpServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testsupport::sendAll;

struct Received {
    std::string text;
    bool closed = false;  // the scheduler's end closed (or half-closed) the connection
};

// What the scheduler sends until `needle` is in it (an empty needle: until it
// closes), it closes, or `within` passes.
Received receiveUntil(int sock, std::string_view needle, std::chrono::milliseconds within) {
    Received received;
    const auto deadline = Clock::now() + within;
    char buffer[65536];
    while (needle.empty() || received.text.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd entry{sock, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
        if (n <= 0) {
            received.closed = true;
            break;
        }
        received.text.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

bool closedWithin(int sock, std::chrono::milliseconds within) { return receiveUntil(sock, "", within).closed; }

// True when the scheduler's end has closed, without waiting.
bool closedNow(int sock) {
    char byte = 0;
    const ssize_t n = ::recv(sock, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds within = 5s) {
    const auto deadline = Clock::now() + within;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// What the request server saw of one request.
struct Seen {
    std::string head;  // the request line and headers as read (up to the failed read)
    std::string body;  // what it read of the body
    bool headerTooLarge = false;
    bool bodyConsumed = false;
};

// Just enough of HTTP/1.1, read the way the library reads it: the request line
// and headers a byte at a time, then the body its framing announces (all of it,
// or the number of bytes an X-Read-Body header asks for). Like the control
// server's hooks it tells the connection about the body and closes after an
// answer whose body was left unread. Answers 200 with the request's target;
// 400 when the headers cannot be read; nothing when the request line cannot.
class LineServer {
public:
    Oblinor::RequestServer handler() {
        return [this](httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
            return serve(stream, closeConnection, connectionClosed);
        };
    }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex);
        requests.clear();
    }

private:
    static bool readLine(httplib::Stream& stream, std::string& into) {
        for (;;) {
            char byte = 0;
            if (stream.read(&byte, 1) != 1) return false;
            into += byte;
            if (byte == '\n') return true;
        }
    }

    // The value of header `name` in `head` (names as this test writes them), or "".
    static std::string headerValue(const std::string& head, const std::string& name) {
        const std::size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string();
        const std::size_t from = at + name.size() + 4;
        return head.substr(from, head.find("\r\n", from) - from);
    }

    bool serve(httplib::Stream& stream, bool closeConnection, bool& connectionClosed) {
        Oblinor::Connection& connection = *Oblinor::currentConnection();
        Seen seen;
        std::string line;
        if (!readLine(stream, line)) {
            seen.head = line;
            seen.headerTooLarge = connection.headerTooLarge;
            record(seen);
            return false;
        }
        const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        seen.head = line;
        do {
            line.clear();
            const bool read = readLine(stream, line);
            seen.head += line;
            if (!read) {
                seen.headerTooLarge = connection.headerTooLarge;
                record(seen);
                return answer(stream, "400 Bad Request", "", true);
            }
        } while (line != "\r\n");
        const bool chunked = headerValue(seen.head, "Transfer-Encoding") == "chunked";
        const uint64_t length = std::strtoull(headerValue(seen.head, "Content-Length").c_str(), nullptr, 10);
        connection.beginBody(chunked ? Oblinor::BodyFraming::Chunked : Oblinor::BodyFraming::Length, length,
                             Oblinor::kMaxBodyBytes);
        const std::string toRead = headerValue(seen.head, "X-Read-Body");
        const std::size_t wanted = toRead.empty() ? static_cast<std::size_t>(-1) : std::stoul(toRead);
        while (seen.body.size() < wanted) {
            char buffer[4096];
            const ssize_t n = stream.read(buffer, std::min(sizeof buffer, wanted - seen.body.size()));
            if (n <= 0) break;
            seen.body.append(buffer, static_cast<std::size_t>(n));
        }
        seen.bodyConsumed = connection.bodyConsumed();
        if (!seen.bodyConsumed) connection.mustClose = true;
        record(seen);
        connectionClosed = closeConnection;
        return answer(stream, "200 OK", target, closeConnection || connection.mustClose);
    }

    static bool answer(httplib::Stream& stream, const std::string& status, const std::string& body, bool close) {
        const std::string text = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                                 (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
        return stream.write(text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void record(const Seen& seen) {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(seen);
    }

    std::mutex mutex;  // guards `requests`
    std::vector<Seen> requests;
};

class ConnectionSchedulerTest : public ::testing::Test {
protected:
    void TearDown() override { stop(); }
    // Ends the scheduler and every connection (tables of cases start afresh for each row).
    void stop() {
        if (scheduler) scheduler->shutdown();
        scheduler.reset();
        for (int sock : clients) ::close(sock);
        clients.clear();
        server.forget();
    }
    void start(const Oblinor::ConnectionSettings& settings = Oblinor::ConnectionSettings()) {
        scheduler = std::make_unique<Oblinor::ConnectionScheduler>(settings, server.handler());
    }
    // The client end of a new connection handed to the scheduler.
    int connect() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        scheduler->adopt(pair[0]);
        clients.push_back(pair[1]);
        return pair[1];
    }
    void closeClient(int sock) {
        clients.erase(std::remove(clients.begin(), clients.end(), sock), clients.end());
        ::close(sock);
    }
    // Sends a GET of `target` and reads its answer.
    Received get(int sock, const std::string& target) {
        sendAll(sock, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return receiveUntil(sock, target, 2s);
    }

    LineServer server;
    std::unique_ptr<Oblinor::ConnectionScheduler> scheduler;
    std::vector<int> clients;
};

TEST_F(ConnectionSchedulerTest, AnIdleKeptAliveConnectionWaitsWithoutAWorker) {
    start();
    const int idle = connect();
    ASSERT_NE(get(idle, "/first").text.find("/first"), std::string::npos);
    // Once the worker's linger is over, the connection waits in the watcher,
    // and the worker, back in the pool, waits for work (a connection that
    // came before would rightly start a second worker).
    EXPECT_TRUE(eventually([&] { return scheduler->parkedCount() == 1 && scheduler->idleWorkerCount() == 1; }))
        << "the idle connection was not parked, or its worker did not go back to the pool";
    EXPECT_EQ(scheduler->workerCount(), 1u);
    // The one worker is free: it serves another connection meanwhile, and no
    // second worker is started.
    const Received other = get(connect(), "/other");
    EXPECT_NE(other.text.find("/other"), std::string::npos) << other.text;
    EXPECT_EQ(scheduler->workerCount(), 1u) << "the idle connection held a worker";
    // The parked connection's next request is served.
    const Received second = get(idle, "/second");
    EXPECT_NE(second.text.find("/second"), std::string::npos) << second.text;
    EXPECT_FALSE(second.closed);
    EXPECT_EQ(server.seen().size(), 3u);
}

TEST_F(ConnectionSchedulerTest, HeadersThatTrickleAfterAServedRequestHoldNoWorker) {
    start();
    const int slow = connect();
    ASSERT_NE(get(slow, "/first").text.find("/first"), std::string::npos);
    // The next request's headers come a byte every few milliseconds, never
    // leaving a worker's linger without input for long.
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        sendAll(slow, "GET /slow HTTP/1.1\r\nX-Slow: ");
        while (!done && sendAll(slow, "a")) std::this_thread::sleep_for(2ms);
    });
    std::this_thread::sleep_for(100ms);
    const Received other = get(connect(), "/other");
    done = true;
    trickle.join();
    EXPECT_NE(other.text.find("/other"), std::string::npos) << other.text;
    EXPECT_EQ(scheduler->workerCount(), 1u) << "the trickling connection held the worker";
}

TEST_F(ConnectionSchedulerTest, RequestsAreReadAheadWhateverTheirWrites) {
    // A request with a body and one pipelined after it, in the same bytes.
    const std::string first = "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n";
    const std::string second = "GET /two HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string bytes = first + "xyz" + second;
    struct Row {
        const char* name;
        std::size_t piece;  // bytes per write
        std::chrono::milliseconds gap;
    };
    for (const Row& row : {Row{"one write", bytes.size(), 0ms}, Row{"a byte at a time", 1, 1ms},
                           Row{"seven bytes at a time", 7, 3ms}}) {
        start();
        const int sock = connect();
        for (std::size_t at = 0; at < bytes.size(); at += row.piece) {
            sendAll(sock, std::string_view(bytes).substr(at, row.piece));
            std::this_thread::sleep_for(row.gap);
        }
        const Received answers = receiveUntil(sock, "/two", 3s);
        EXPECT_LT(answers.text.find("/one"), answers.text.find("/two")) << row.name << ": " << answers.text;
        EXPECT_NE(answers.text.find("/two"), std::string::npos) << row.name << ": " << answers.text;
        EXPECT_FALSE(answers.closed) << row.name;
        const std::vector<Seen> seen = server.seen();
        ASSERT_EQ(seen.size(), 2u) << row.name;
        EXPECT_EQ(seen[0].head, first) << row.name;
        EXPECT_EQ(seen[0].body, "xyz") << row.name << ": the body was read past its length";
        EXPECT_EQ(seen[1].head, second) << row.name;
        EXPECT_EQ(seen[1].body, "") << row.name;
        stop();
    }
}

TEST_F(ConnectionSchedulerTest, AHeaderBlockOverTheBoundIsReadUpToItThenClosed) {
    std::string fields = "GET /big HTTP/1.1\r\n";
    for (int i = 0; fields.size() <= Oblinor::kMaxHeaderBytes + 4096; ++i) fields += "X-Field-" + std::to_string(i) + ": value\r\n";
    struct Row {
        const char* name;
        std::string bytes;  // more than the bound, without the blank line
        bool answered;      // with 400 (the library cannot answer a request line it could not read)
    };
    const std::vector<Row> rows = {
        {"many header fields", fields, true},
        {"one endless request line", "GET /" + std::string(Oblinor::kMaxHeaderBytes + 4096, 'a'), false},
    };
    for (const Row& row : rows) {
        start();
        const int sock = connect();
        ASSERT_TRUE(sendAll(sock, row.bytes)) << row.name;
        const Received answer = receiveUntil(sock, "", 3s);
        EXPECT_TRUE(answer.closed) << row.name;
        EXPECT_EQ(answer.text.rfind("HTTP/1.1 400 ", 0) == 0, row.answered) << row.name << ": " << answer.text;
        const std::vector<Seen> seen = server.seen();
        ASSERT_EQ(seen.size(), 1u) << row.name << ": what followed the bound was taken for a request";
        EXPECT_EQ(seen[0].head.size(), Oblinor::kMaxHeaderBytes) << row.name;
        EXPECT_TRUE(seen[0].headerTooLarge) << row.name;
        stop();
    }
}

TEST_F(ConnectionSchedulerTest, HeadersIncompleteAtTheirDeadlineCloseTheConnection) {
    Oblinor::ConnectionSettings settings;
    settings.headerDeadline = 300ms;
    struct Row {
        const char* name;
        bool servedFirst;                // a whole request is answered before
        std::chrono::milliseconds idle;  // before the first byte
        std::chrono::milliseconds gap;   // between the bytes of the headers
        bool finishes;                   // the headers end after five bytes
    };
    const Row rows[] = {
        {"complete within the deadline", false, 0ms, 20ms, true},
        {"idle longer than the deadline, then complete", false, 500ms, 20ms, true},
        {"trickling past the deadline", false, 0ms, 50ms, false},
        {"trickling past it a byte every few milliseconds", false, 0ms, 2ms, false},
        {"trickling past it after a served request", true, 0ms, 50ms, false},
        {"trickling faster than a worker lingers, after a served request", true, 0ms, 2ms, false},
    };
    for (const Row& row : rows) {
        start(settings);
        const int sock = connect();
        if (row.servedFirst) {
            ASSERT_NE(get(sock, "/first").text.find("/first"), std::string::npos) << row.name;
        }
        std::this_thread::sleep_for(row.idle);
        const auto began = Clock::now();
        bool closed = !sendAll(sock, "GET /slow HTTP/1.1\r\nX-Slow: ");
        for (int sent = 0; !closed && Clock::now() - began < 3s; ++sent) {
            if (row.finishes && sent == 5) {
                sendAll(sock, "\r\n\r\n");
                break;
            }
            std::this_thread::sleep_for(row.gap);
            closed = closedNow(sock) || !sendAll(sock, "a");
        }
        const auto took = Clock::now() - began;
        if (row.finishes) {
            const Received answer = receiveUntil(sock, "/slow", 2s);
            EXPECT_NE(answer.text.find("/slow"), std::string::npos) << row.name << ": " << answer.text;
            EXPECT_FALSE(answer.closed) << row.name;
        } else {
            EXPECT_TRUE(closed) << row.name << ": still open after " << (took / 1ms) << " ms of trickle";
            EXPECT_GE(took, settings.headerDeadline) << row.name << ": closed before the deadline";
            EXPECT_EQ(server.seen().size(), row.servedFirst ? 1u : 0u) << row.name;
        }
        stop();
    }
}

TEST_F(ConnectionSchedulerTest, ABodyLeftUnreadClosesTheConnectionAfterTheAnswer) {
    const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Row {
        const char* name;
        std::string request;  // to /up; `next` follows it in the same write
        std::string bodyRead;
        bool closes;
    };
    const std::vector<Row> rows = {
        {"read in full", "POST /up HTTP/1.1\r\nContent-Length: 6\r\n\r\nabcdef", "abcdef", false},
        {"read in part", "POST /up HTTP/1.1\r\nContent-Length: 6\r\nX-Read-Body: 2\r\n\r\nabcdef", "ab", true},
        {"not read", "POST /up HTTP/1.1\r\nContent-Length: 6\r\nX-Read-Body: 0\r\n\r\nabcdef", "", true},
        // Only the library's parser knows where a chunked body ends.
        {"chunked, read in full",
         "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Read-Body: 16\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n",
         "6\r\nabcdef\r\n0\r\n\r\n", true},
    };
    for (const Row& row : rows) {
        start();
        const int sock = connect();
        sendAll(sock, row.request + next);
        const Received answers = receiveUntil(sock, row.closes ? "" : "/next", 2s);
        EXPECT_EQ(answers.text.rfind("HTTP/1.1 200 ", 0), 0u) << row.name << ": " << answers.text;
        EXPECT_NE(answers.text.find("/up"), std::string::npos) << row.name << ": " << answers.text;
        EXPECT_EQ(answers.closed, row.closes) << row.name;
        EXPECT_EQ(answers.text.find("Connection: close") != std::string::npos, row.closes) << row.name;
        const std::vector<Seen> seen = server.seen();
        ASSERT_EQ(seen.size(), row.closes ? 1u : 2u) << row.name << ": what was left of the body was taken for a request";
        EXPECT_EQ(seen[0].body, row.bodyRead) << row.name;
        EXPECT_EQ(seen[0].bodyConsumed, !row.closes) << row.name;
        stop();
    }
}

TEST_F(ConnectionSchedulerTest, APeerThatClosesAParkedConnectionFreesItsPlace) {
    Oblinor::ConnectionSettings settings;
    settings.maxConnectionsPerPeer = 1;  // socketpair() peers have no address: they are all one peer
    struct Row {
        const char* name;
        std::string sent;  // before the connection waits
    };
    const Row rows[] = {
        {"nothing sent", ""},
        {"after a served request", "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"with part of its headers", "GET /first HTTP/1.1\r\nHost"},
    };
    for (const Row& row : rows) {
        start(settings);
        const int first = connect();
        sendAll(first, row.sent);
        if (row.sent.find("\r\n\r\n") != std::string::npos) receiveUntil(first, "/first", 2s);
        EXPECT_TRUE(eventually([&] { return scheduler->parkedCount() == 1; })) << row.name;
        EXPECT_EQ(scheduler->connectionCount(), 1u) << row.name;
        EXPECT_TRUE(closedWithin(connect(), 2s)) << row.name << ": a connection over the cap was kept";
        closeClient(first);
        EXPECT_TRUE(eventually([&] { return scheduler->connectionCount() == 0 && scheduler->parkedCount() == 0; }))
            << row.name << ": the closed connection still holds its place";
        const Received answer = get(connect(), "/then");
        EXPECT_NE(answer.text.find("/then"), std::string::npos) << row.name << ": " << answer.text;
        stop();
    }
}

TEST_F(ConnectionSchedulerTest, AtItsCapAPeersNewConnectionReplacesOneThatOnlyWaitsToClose) {
    Oblinor::ConnectionSettings settings;
    settings.maxConnectionsPerPeer = 1;
    start(settings);
    const int closing = connect();
    sendAll(closing, "POST /up HTTP/1.1\r\nContent-Length: 6\r\nX-Read-Body: 0\r\n\r\nabc");
    ASSERT_TRUE(closedWithin(closing, 2s)) << "not half-closed after its answer";
    ASSERT_TRUE(eventually([&] { return scheduler->parkedCount() == 1; })) << "not given to the watcher to drain";
    // What the peer still sends is drained, without a reset.
    EXPECT_TRUE(sendAll(closing, "def"));
    // The watcher holds the connection outside its parked set while it drains.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(eventually([&] { return scheduler->parkedCount() == 1; })) << "not parked again after draining";
    EXPECT_EQ(scheduler->connectionCount(), 1u);
    const Received answer = get(connect(), "/new");
    EXPECT_NE(answer.text.find("/new"), std::string::npos) << "the new connection was refused: " << answer.text;
    EXPECT_EQ(scheduler->connectionCount(), 1u);
    EXPECT_FALSE(sendAll(closing, "more")) << "the draining connection is still open";
}

// The control server's hook closes after an answer whose body a route left
// unread: here, a route with a content reader that it does not call.
TEST(ControlHttpServerScheduler, ARouteThatAnswersWithoutReadingItsBodyClosesTheConnection) {
    Oblinor::ControlHttpServer server;
    server.Post("/ignore", [](const httplib::Request&, httplib::Response& response, const httplib::ContentReader&) {
        response.set_content("ignored", "text/plain");
    });
    server.Post("/read", [](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
        std::string body;
        reader([&](const char* data, std::size_t length) {
            body.append(data, length);
            return true;
        });
        response.set_content("read " + body, "text/plain");
    });
    server.Get("/after", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("after", "text/plain");
    });
    struct Row {
        const char* route;
        const char* answer;
        bool closes;
    };
    std::unique_ptr<Oblinor::ConnectionScheduler> scheduler = server.makeScheduler();
    for (const Row& row : {Row{"/read", "read hello", false}, Row{"/ignore", "ignored", true}}) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        scheduler->adopt(pair[0]);
        sendAll(pair[1], std::string("POST ") + row.route +
                             " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /after HTTP/1.1\r\nHost: x\r\n\r\n");
        const Received answers = receiveUntil(pair[1], row.closes ? "" : "\r\n\r\nafter", 2s);
        EXPECT_NE(answers.text.find(row.answer), std::string::npos) << row.route << ": " << answers.text;
        EXPECT_EQ(answers.closed, row.closes) << row.route;
        EXPECT_EQ(answers.text.find("\r\n\r\nafter") != std::string::npos, !row.closes) << row.route << ": " << answers.text;
        ::close(pair[1]);
    }
    scheduler->shutdown();
}

}  // namespace
