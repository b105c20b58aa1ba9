// The control server's connection scheduler over socketpair(): who holds a
// worker, when a connection closes, the per-peer cap, the minimum body rate,
// workers that retire and a bounded stop. Routes of a bare ControlHttpServer;
// no engine.
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RawHttp.h"
#include "control/ControlHttpServer.h"
#include "control/Routes.h"

using namespace rawhttp;
using namespace testsupport;

namespace {

// Drives a connection scheduler through plain socket pairs and checks its answers, its closes and
// its worker and connection counts. SetUp registers the routes and then builds the scheduler from
// the server; connect() hands one end of a pair to adopt() and keeps the other in clients. Tests
// write raw HTTP on the kept end and read back with receiveAll, whose closed flag tells whether
// the server hung up. Tests that need other settings shut the scheduler down and replace it before
// they connect. TearDown stops the scheduler first and closes the client ends last.
class Scheduler : public ::testing::Test {
protected:
    void SetUp() override {
        server.Get("/hello", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content("hello " + request.get_param_value("n"), "text/plain");
        });
        server.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.body, "text/plain");
        });
        // The upload route, whose body has no bound: answers its size and checksum.
        server.Post(Oblinor::wire::pathOf(Oblinor::wire::RouteId::SendDeviceFile),
                    [](const httplib::Request& request, httplib::Response& response) {
                        // The sum depends on byte order and wraps modulo 2^64: bytes 1, 2 give 1 *
                        // 31 + 2 = 33, while 2, 1 give 63. The upload test computes the same
                        // formula over what it sent.
                        uint64_t sum = 0;
                        for (unsigned char c : request.body) sum = sum * 31 + c;
                        response.set_content("stored " + std::to_string(request.body.size()) + " " +
                                                 std::to_string(sum),
                                             "text/plain");
                    });
        scheduler = server.makeScheduler();
    }
    void TearDown() override {
        // The pointer is null when a test has already reset it, as the shutdown test does.
        if (scheduler) scheduler->shutdown();
        scheduler.reset();
        for (int sock : clients) ::close(sock);
    }
    // The client end of a new connection handed to the scheduler.
    int connect() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
        // From here the scheduler's end is no longer the test's to close; the other end belongs to
        // clients. A failed socketpair returns -1 and records nothing.
        scheduler->adopt(pair[0]);
        clients.push_back(pair[1]);
        return pair[1];
    }
    // Bytes that arrive while waiting are read and thrown away, so use it only where the answer
    // doesn't matter.
    bool closedByServer(int sock, std::chrono::milliseconds within) {
        bool closed = false;
        receiveAll(sock, within, &closed);
        return closed;
    }

    // Declared before the scheduler that is made from it, and so destroyed after it.
    Oblinor::ControlHttpServer server;
    std::unique_ptr<Oblinor::ConnectionScheduler> scheduler;
    std::vector<int> clients;
};

TEST_F(Scheduler, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
    const int sock = connect();
    std::string requests;
    // The number in the query comes back in the body, so the positions of the three texts show the
    // order of the answers.
    for (int i = 1; i <= 3; ++i) requests += "GET /hello?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    sendAll(sock, requests);
    bool closed = false;
    const std::string answers = receiveAll(sock, std::chrono::milliseconds(1500), &closed);
    const std::size_t first = answers.find("hello 1");
    const std::size_t second = answers.find("hello 2");
    const std::size_t third = answers.find("hello 3");
    // Checking the third is enough here: a missing first or second gives npos, the largest value,
    // and fails one of the comparisons below.
    ASSERT_NE(third, std::string::npos) << answers;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_FALSE(closed) << "a kept-alive connection was closed";
}

TEST_F(Scheduler, RequestsPipelinedAfterAnUploadAreAnsweredInOrder) {
    // Uploads of sizes around the connection's read-ahead, each followed at
    // once by the next request in the same bytes.
    for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{262143}, std::size_t{262144},
                                   std::size_t{262145}, std::size_t{1000000}}) {
        std::string body(size, '\0');
        uint64_t sum = 0;
        for (std::size_t i = 0; i < size; ++i) {
            // i * 7 alone repeats every 256 bytes; adding i / 251 shifts the pattern, so a
            // displaced block changes the sum. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1
            // after the cast.
            body[i] = static_cast<char>(i * 7 + i / 251);
            sum = sum * 31 + static_cast<unsigned char>(body[i]);
        }
        const int sock = connect();
        // Sending needs its own thread: a large body can fill the socket buffer and block the
        // sender, while this thread has to go on reading answers.
        std::thread writer([&] {
            sendAll(sock, std::string("POST ") + Oblinor::wire::pathOf(Oblinor::wire::RouteId::SendDeviceFile) +
                              " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
                              body + "GET /hello?n=after HTTP/1.1\r\nHost: x\r\n\r\n");
        });
        std::string answers;
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (answers.find("hello after") == std::string::npos && Clock::now() < end)
            answers += receiveAll(sock, std::chrono::milliseconds(20));
        // The thread holds references to this iteration's body and size, so it must end before
        // they do.
        writer.join();
        // For size 1 the single byte is 0, so the expected text is "stored 1 0".
        const std::size_t stored = answers.find("stored " + std::to_string(size) + " " + std::to_string(sum));
        EXPECT_NE(stored, std::string::npos) << size << ": " << answers.substr(0, 300);
        EXPECT_LT(stored, answers.find("hello after")) << size << ": " << answers.substr(0, 300);
    }
}

TEST_F(Scheduler, HeadersThatTrickleHoldNoWorker) {
    std::vector<int> slow;
    for (int i = 0; i < 50; ++i) {
        slow.push_back(connect());
        // The header line is left open, without the blank line that would complete the request.
        sendAll(slow.back(), "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int sock : slow) sendAll(sock, "abc");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Also shows that the default settings start no worker before there is a complete request to
    // serve.
    EXPECT_EQ(scheduler->workerCount(), 0u) << "a worker waits on headers";
    // The blank line hands the request to a worker.
    sendAll(slow[7], "\r\n\r\n");
    // The bytes just sent end the X-Slow line, whose value is now "abc", and then the headers.
    const std::string answer = receiveAll(slow[7], std::chrono::milliseconds(1000));
    EXPECT_EQ(statusOf(answer), 200) << answer;
    // The other 49 connections are still in the middle of their headers and must not have added a
    // worker.
    EXPECT_EQ(scheduler->workerCount(), 1u);
}

TEST_F(Scheduler, AnAnswerWithItsBodyUnreadClosesTheConnection) {
    struct Row {
        const char* name;
        std::string request;
        int status;
        bool closes;
    };
    // The connection may stay open only if the next byte on it starts a new request. Without a
    // length there is no body to leave behind, so that row stays open. "too large" announces
    // 2000000 bytes but sends 3, so its 413 has to come from the headers alone. The chunked row is
    // answered with 200 and still closes.
    const std::vector<Row> rows = {
        {"read in full", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200, false},
        {"no length", "POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
        {"too large", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\nabc", 413, true},
        {"compressed", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 415, true},
        {"chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, true},
        {"a GET with a body", "GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200, true},
        {"not HTTP", "\x16\x03\x01 hello\r\n\r\n", 400, true},
    };
    for (const Row& row : rows) {
        // A fresh connection for each row, since several rows end with theirs closed.
        const int sock = connect();
        sendAll(sock, row.request);
        bool closed = false;
        const std::string answer = receiveAll(sock, std::chrono::milliseconds(1000), &closed);
        EXPECT_EQ(statusOf(answer), row.status) << row.name << ": " << answer;
        EXPECT_EQ(closed, row.closes) << row.name;
        // The header has to agree with what the socket does, so that a client knows whether it may
        // send another request.
        EXPECT_EQ(answer.find("Connection: close") != std::string::npos, row.closes) << row.name << ": " << answer;
    }
}

TEST_F(Scheduler, APeerHoldsAtMostItsShareOfConnections) {
    // Both ends of every pair are ours: make room for them.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Each connection costs this process two descriptors, one per end; 256 more are left for
    // everything else.
    const rlim_t needed = 2 * Oblinor::kMaxConnectionsPerPeer + 256;
    if (limit.rlim_cur < needed) {
        // The soft limit can be raised no further than the hard one; if that is still too low, the
        // test is skipped below.
        limit.rlim_cur = std::min(limit.rlim_max, needed);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < needed) GTEST_SKIP() << "needs " << needed << " descriptors, the limit is " << limit.rlim_cur;
    // socketpair() peers have no address: they are all one peer.
    for (std::size_t i = 0; i < Oblinor::kMaxConnectionsPerPeer; ++i) connect();
    // Checked without waiting, so adopt() has to count a connection before it returns.
    EXPECT_EQ(scheduler->connectionCount(), Oblinor::kMaxConnectionsPerPeer);
    const int over = connect();
    EXPECT_TRUE(closedByServer(over, std::chrono::milliseconds(2000))) << "a connection over the cap was kept";
    // The ones within the cap are served.
    sendAll(clients.front(), "GET /hello?n=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(receiveAll(clients.front(), std::chrono::milliseconds(1000))), 200);
    for (int sock : clients) ::close(sock);
    // Without this TearDown would close the same numbers again, by when they could belong to other
    // descriptors.
    clients.clear();
    // The scheduler notices the closed ends in its own time, so the count is polled for up to a
    // second.
    for (int i = 0; i < 100 && scheduler->connectionCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(scheduler->connectionCount(), 0u) << "closed connections still counted";
}

TEST_F(Scheduler, ABodyBelowTheMinimumRateIsDropped) {
    Oblinor::ConnectionSettings settings = server.connectionSettings();
    settings.bodyRateWindow = std::chrono::milliseconds(300);
    settings.minBodyBytes = 100;
    // The old scheduler is stopped first because the assignment builds the new one before it
    // destroys the old.
    scheduler->shutdown();
    scheduler = server.makeScheduler(settings);
    struct Row {
        const char* name;
        std::size_t piece;  // bytes every 50 ms of a 600-byte body
        bool served;
    };
    // 60 bytes every 50 ms is about 360 in a 300 ms window, well over the 100 required, and the
    // body is complete after ten pieces. 2 bytes every 50 ms is about 12 in a window, and the
    // whole body would take some 15 seconds.
    for (const Row& row : {Row{"fast enough", 60, true}, Row{"too slow", 2, false}}) {
        const int sock = connect();
        sendAll(sock, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 600\r\n\r\n");
        const auto start = Clock::now();
        bool closed = false;
        std::string answer;
        for (std::size_t sent = 0; sent < 600 && !closed && Clock::now() - start < std::chrono::seconds(5);) {
            const std::size_t n = std::min(row.piece, 600 - sent);
            if (!sendAll(sock, std::string(n, 'b'))) break;
            sent += n;
            // The 50 ms read also paces the loop, and it sees a close or an early answer between
            // two pieces.
            answer += receiveAll(sock, std::chrono::milliseconds(50), &closed);
        }
        answer += receiveAll(sock, std::chrono::milliseconds(500), &closed);
        if (row.served) {
            EXPECT_EQ(statusOf(answer), 200) << row.name << ": " << answer;
        } else {
            // Any status but 200 will do, and so will no answer at all; what counts is that the
            // connection ends.
            EXPECT_NE(statusOf(answer), 200) << row.name << ": " << answer;
            EXPECT_TRUE(closed) << row.name;
            // Two seconds leave room for the window and the 500 ms read above, yet stay below the
            // five seconds at which the loop gives up by itself.
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(2)) << row.name << ": not dropped at its rate";
        }
    }
}

TEST_F(Scheduler, WorkersAboveTheBaseRetireOnceIdle) {
    Oblinor::ConnectionSettings settings = server.connectionSettings();
    settings.baseWorkers = 2;
    settings.workerIdleTimeout = std::chrono::milliseconds(200);
    scheduler->shutdown();
    scheduler = server.makeScheduler(settings);
    // A burst: each body arrives in two parts, so each request holds a worker meanwhile.
    constexpr std::size_t kBurst = 16;
    std::vector<int> burst;
    for (std::size_t i = 0; i < kBurst; ++i) {
        burst.push_back(connect());
        // Three of the six bytes: the headers are complete, so a worker takes the request and then
        // waits for the rest. Sixteen such requests need sixteen workers at once.
        sendAll(burst.back(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc");
    }
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (scheduler->workerCount() < kBurst && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(scheduler->workerCount(), kBurst);
    // Reads until `text` arrived (or 5 s passed).
    const auto answerWith = [](int sock, const std::string& text) {
        std::string answer;
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (answer.find(text) == std::string::npos && Clock::now() < end)
            answer += receiveAll(sock, std::chrono::milliseconds(20));
        return answer;
    };
    // All the second halves go out before any answer is read, so the workers become idle at about
    // the same time.
    for (int sock : burst) sendAll(sock, "def");
    for (int sock : burst) EXPECT_EQ(statusOf(answerWith(sock, "abcdef")), 200);
    // The connections stay open and idle; the workers above the base retire.
    while (scheduler->workerCount() > settings.baseWorkers && Clock::now() < until + std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The loop ends at the base or below it, so equality also catches a pool that shrank too far.
    EXPECT_EQ(scheduler->workerCount(), settings.baseWorkers);
    // The pool still serves, on the kept-alive connections too.
    for (int sock : {burst[3], connect()}) {
        sendAll(sock, "GET /hello?n=again HTTP/1.1\r\nHost: x\r\n\r\n");
        const std::string answer = answerWith(sock, "hello again");
        EXPECT_NE(answer.find("hello again"), std::string::npos) << answer;
    }
}

TEST_F(Scheduler, ShutdownIsBoundedWhileABodyTrickles) {
    // Three states are open when the stop comes: a body that a worker is reading, a connection
    // that has sent nothing, and headers cut off midway.
    const int trickling = connect();
    sendAll(trickling, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
    const int idle = connect();
    const int partial = connect();
    sendAll(partial, "GET /hello HTTP/1.1\r\n");
    std::atomic<bool> stop{false};
    // One byte every 200 ms keeps the body moving, and the remaining 997 bytes would take over
    // three minutes, so only the shutdown can end this request in time. MSG_NOSIGNAL turns a send
    // after the close into an error instead of SIGPIPE, and MSG_DONTWAIT keeps join() from hanging
    // on a full buffer.
    std::thread dribble([&] {
        while (!stop) {
            ::send(trickling, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Lets a worker pick up the trickling request, so that the stop finds it in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    scheduler->shutdown();
    const auto took = Clock::now() - start;
    // Set only after the time is taken, so the bytes keep coming for as long as shutdown() runs.
    stop = true;
    dribble.join();
    EXPECT_LT(took, Oblinor::kStopGrace + std::chrono::seconds(2));
    // The scheduler object still exists here, so these closes are the work of shutdown() and not
    // of its destructor.
    EXPECT_TRUE(closedByServer(idle, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(closedByServer(partial, std::chrono::milliseconds(1000)));
    EXPECT_TRUE(closedByServer(trickling, std::chrono::milliseconds(1000)));
    scheduler.reset();
}

}  // namespace
