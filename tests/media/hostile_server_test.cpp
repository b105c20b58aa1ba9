// A hostile RTSP server against our client: one that trickles its DESCRIBE
// answer a header line at a time, and one that announces a huge DESCRIBE body
// and sends it as fast as the client reads. The client must stay stoppable,
// give up by itself and not buffer what the server sends.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>

#include "LoopbackSockets.h"
#include "MediaSupport.h"
#include "ProcessFigures.h"
#include "RawRtsp.h"

using namespace mediatest;

namespace {

// A plain-socket RTSP server on 127.0.0.1 (port of the OS's choosing) that
// answers each connection's first request with `answer`. Its thread accepts
// and serves one connection at a time and ends when the object is destroyed.
class HostileServer {
public:
    // Writes the answer to `fd` for a request with this CSeq; returns when
    // done, when the peer is gone or when `running` turns false.
    using Answer = std::function<void(int fd, const std::string& cseq, const std::atomic<bool>& running)>;

    explicit HostileServer(Answer answer) : answer_(std::move(answer)) {
        listener_ = testsupport::listenOnLoopback(port_, 8);
        thread_ = std::thread([this] { run(); });
    }
    ~HostileServer() {
        running_ = false;
        thread_.join();
        close(listener_);
    }
    std::string url(const std::string& path = "hostile") const {
        return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + path;
    }
    int connections() const { return connections_; }

private:
    void run() {
        while (running_) {
            pollfd wanted{listener_, POLLIN, 0};
            if (poll(&wanted, 1, 50) <= 0) continue;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++connections_;
            timeval timeout{0, 100000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            // OPTIONS gets a plain answer; the first other request gets `answer`.
            std::string request;
            char buffer[4096];
            while (running_) {
                const auto end = request.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const std::string head = request.substr(0, end + 4);
                    request.erase(0, end + 4);
                    const std::string cseq = rawrtsp::header(head, "CSeq");
                    if (head.rfind("OPTIONS ", 0) != 0) {
                        answer_(fd, cseq.empty() ? "1" : cseq, running_);
                        break;
                    }
                    testsupport::sendAll(fd, "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
                                               "\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n\r\n");
                    continue;
                }
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got == 0) break;
                if (got > 0) request.append(buffer, static_cast<size_t>(got));
            }
            close(fd);
        }
    }

    Answer answer_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Whether the peer has closed `fd` (a read that sees the end or a reset);
// waits at most `ms`.
bool closedWithin(int fd, int ms) {
    pollfd wanted{fd, POLLIN, 0};
    if (poll(&wanted, 1, ms) <= 0) return false;
    char byte;
    const ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN);
}

// The status line, then one header line per `period` for as long as the
// server runs (bounded), never the blank line that ends the answer.
HostileServer::Answer trickle(milliseconds period) {
    return [period](int fd, const std::string& cseq, const std::atomic<bool>& running) {
        if (!testsupport::sendAll(fd, "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n")) return;
        for (int line = 0; running && line < 600; ++line) {
            if (closedWithin(fd, static_cast<int>(period.count()))) return;
            if (!testsupport::sendAll(fd, "X-Trickle: " + std::to_string(line) + "\r\n")) return;
        }
    };
}

// A DESCRIBE answer that announces 1.5 GB of SDP and sends up to 512 MiB of
// it as fast as the client reads; `sent` counts what went out.
HostileServer::Answer hugeBody(std::atomic<size_t>& sent) {
    return [&sent](int fd, const std::string& cseq, const std::atomic<bool>& running) {
        if (!testsupport::sendAll(fd, "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
                                        "\r\nContent-Type: application/sdp\r\nContent-Length: 1500000000\r\n\r\n"))
            return;
        const std::string chunk(1 << 20, 'v');
        timeval timeout{0, 200000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        while (running && sent < (512u << 20)) {
            const ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return;  // the client closed
            } else if (closedWithin(fd, 0)) {
                return;
            }
        }
    };
}

TEST(HostileServer, HugeDescribeBodyIsRefusedUnbuffered) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        std::atomic<size_t> sent{0};
        HostileServer server(hugeBody(sent));
        auto client = loopbackEngine()->createRtspClient();
        ClientRecorder recorder;
        client->addObserver(&recorder);
        const long before = testsupport::residentKiB();
        long peak = before;
        ASSERT_EQ(0, client->start(server.url(), tcp));
        const bool failed = waitFor(
            [&] {
                peak = std::max(peak, testsupport::residentKiB());
                return !recorder.firstError().empty();
            },
            milliseconds(15000));
        std::printf("%s: server sent %zu MiB, client RSS +%ld MiB, error \"%s\"\n", tcp ? "tcp" : "udp",
                    sent.load() >> 20, (peak - before) >> 10, recorder.firstError().c_str());
        EXPECT_TRUE(failed);
        EXPECT_EQ("The server's answer is too large.", recorder.firstError());
        // What the client holds stays far below what the server could send
        // (512 MiB; 7-14 MiB measured; the margin is for a loaded machine,
        // where the 2 ms check may come late).
        EXPECT_LT(peak - before, 128 * 1024) << "KiB";
        EXPECT_EQ(0, client->stop());
    }
}

TEST(HostileServer, TricklingAnswerDoesNotHoldStop) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        HostileServer server(trickle(milliseconds(500)));
        auto client = loopbackEngine()->createRtspClient();
        ClientRecorder recorder;
        client->addObserver(&recorder);
        ASSERT_EQ(0, client->start(server.url(), tcp));
        // The client is waiting inside the trickled answer.
        ASSERT_TRUE(waitFor([&] { return server.connections() > 0; }, milliseconds(5000)));
        std::this_thread::sleep_for(milliseconds(1500));
        const auto before = Clock::now();
        EXPECT_EQ(0, client->stop());
        const double seconds = std::chrono::duration<double>(Clock::now() - before).count();
        std::printf("%s: stop() took %.3f s against a trickling server\n", tcp ? "tcp" : "udp", seconds);
        // A hang would be as long as the trickle (here 300 s); the bound is
        // generous for a loaded machine.
        EXPECT_LT(seconds, 5.0);
        EXPECT_EQ(0, client->getState());
        client.reset();
    }
}

// Without stop(), a dialogue that never ends ends by itself: the client
// gives up with the time-out text, for a trickling server (on its deadline)
// and for a silent one (on its read time-out).
TEST(HostileServer, NeverEndingAnswerTimesOut) {
    const HostileServer::Answer silent = [](int fd, const std::string&, const std::atomic<bool>& running) {
        while (running && !closedWithin(fd, 100)) {
        }
    };
    struct {
        const char* name;
        HostileServer::Answer answer;
        bool tcp;
    } cases[] = {
        {"trickling, tcp", trickle(milliseconds(500)), true},
        {"trickling, udp", trickle(milliseconds(500)), false},
        {"silent, tcp", silent, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        HostileServer server(row.answer);
        auto client = loopbackEngine()->createRtspClient();
        ClientRecorder recorder;
        client->addObserver(&recorder);
        const auto started = Clock::now();
        ASSERT_EQ(0, client->start(server.url(), row.tcp));
        EXPECT_TRUE(waitFor([&] { return !recorder.firstError().empty(); }, milliseconds(20000)));
        std::printf("%s: \"%s\" after %.1f s\n", row.name, recorder.firstError().c_str(),
                    std::chrono::duration<double>(Clock::now() - started).count());
        EXPECT_EQ("Timed out.", recorder.firstError());
        EXPECT_EQ(3, client->getState());
        EXPECT_EQ(0, client->stop());
    }
}

}  // namespace
