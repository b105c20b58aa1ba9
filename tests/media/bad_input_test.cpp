// Hostile input on the RTSP port: garbage bytes, a request dribbled a byte a
// second that never ends, a huge header, bad URLs and session names. Each gets
// an error answer or a closed connection, and meanwhile one of our clients
// goes on receiving the stream without a pause.
#include <gtest/gtest.h>

#include <random>

#include "LoopbackSockets.h"
#include "MediaSupport.h"
#include "ProcessFigures.h"
#include "RawRtsp.h"

using namespace mediatest;

namespace {

class BadInput : public ::testing::Test {
protected:
    void SetUp() override {
        Oblinor::Engine* engine = loopbackEngine();
        server = engine->createRtspServer();
        server->addObserver(&events);
        Oblinor::VideoStreamConfiguration video;
        video.width = 640;
        video.height = 480;
        ASSERT_EQ(0, server->start("bad/input", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
        ASSERT_EQ(0, server->getUrl(url));
        port = rawrtsp::portOf(url);
        url = "rtsp://127.0.0.1:" + std::to_string(port) + "/bad/input";
        pusher = std::make_unique<Pusher>(server.get(),
                                          splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"),
                                          "H264", 30);
        events.pusher = pusher.get();
        client = engine->createRtspClient();
        frames.keepVideo = false;
        client->addObserver(&frames);
        ASSERT_EQ(0, client->start(url, true));
        ASSERT_TRUE(waitFor([&] { return frames.videoCount() >= 5; }, milliseconds(10000))) << frames.firstError();
        since = Clock::now();
    }
    void TearDown() override {
        // The good client was served all along: no long pause (a frame is due
        // every 33 ms; the bound leaves room for a loaded machine), no error.
        std::lock_guard<std::mutex> lock(frames.mutex);
        Clock::duration longest{};
        for (size_t k = 1; k < frames.video.size(); ++k)
            if (frames.video[k].arrival > since)
                longest = std::max(longest, frames.video[k].arrival - frames.video[k - 1].arrival);
        EXPECT_LT(longest, milliseconds(1500));
        EXPECT_FALSE(frames.video.empty() || frames.video.back().arrival < Clock::now() - milliseconds(1500))
            << "the good client stopped receiving";
        for (const auto& event : frames.events) EXPECT_TRUE(event.error.empty()) << event.error;
    }
    void finish() {
        if (client) {
            EXPECT_EQ(0, client->stop());
        }
        events.pusher = nullptr;
        if (pusher) pusher->stop();
        if (server) {
            EXPECT_EQ(0, server->stop());
        }
    }
    ~BadInput() override { finish(); }

    // Sends `bytes` on a new connection; returns what came back until the
    // server closed or 3 s passed.
    std::string exchange(const std::string& bytes, bool* closed = nullptr, int timeoutMs = 3000) {
        int fd = rawrtsp::connectLoopback(port, 0, timeoutMs);
        EXPECT_GE(fd, 0);
        testsupport::sendAll(fd, bytes);
        std::string answer;
        char buffer[4096];
        bool ended = false;
        for (int reads = 0; reads < 64; ++reads) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ended = got == 0 || errno == ECONNRESET;
                break;
            }
            answer.append(buffer, static_cast<size_t>(got));
            const auto end = answer.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const auto length = answer.find("Content-Length: ");
            if (length == std::string::npos || length > end ||
                answer.size() >= end + 4 + std::stoul(answer.substr(length + 16)))
                break;
        }
        close(fd);
        if (closed) *closed = ended;
        return answer;
    }

    std::shared_ptr<Oblinor::RtspServer> server;
    std::shared_ptr<Oblinor::RtspClient> client;
    ServerRecorder events;
    ClientRecorder frames;
    std::unique_ptr<Pusher> pusher;
    std::string url;
    int port = 0;
    Clock::time_point since;
};

TEST_F(BadInput, GarbageBytes) {
    std::mt19937 random(20261221);
    for (int round = 0; round < 20; ++round) {
        std::string garbage(1 + random() % 8192, '\0');
        for (auto& c : garbage) c = static_cast<char>(random());
        bool closed = false;
        const std::string answer = exchange(garbage, &closed);
        // An error status or the end of the connection, never a 2xx.
        const int status = rawrtsp::statusOf(answer);
        EXPECT_TRUE(closed || (status >= 400 && status < 600) || answer.empty()) << round << ": " << answer;
        EXPECT_FALSE(status >= 200 && status < 300) << round;
    }
    // Interleaved data for a channel that nobody set up, and a frame header
    // that announces more than follows.
    for (const std::string& bytes : {std::string("$\x07\xff\xff", 4) + std::string(1000, 'x'),
                                     std::string("$\x00\x00\x10", 4) + "abc"}) {
        const std::string answer = exchange(bytes);
        EXPECT_FALSE(rawrtsp::statusOf(answer) >= 200 && rawrtsp::statusOf(answer) < 300);
    }
}

TEST_F(BadInput, BadRequestLinesAndUrls) {
    struct Case {
        std::string request;
        int lowest;  // the answer is an error of at least this status
    };
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port);
    const Case cases[] = {
        {"DESCRIBE " + base + "/none RTSP/1.0\r\nCSeq: 1\r\n\r\n", 404},
        {"DESCRIBE " + base + "/bad/input/../../etc/passwd RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
        {"DESCRIBE " + base + "/bad%00input RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
        {"DESCRIBE " + base + "/" + std::string(3000, 'a') + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
        {"DESCRIBE notaurl RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
        {"DESCRIBE http://127.0.0.1/bad/input RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
        {"FROB " + base + "/bad/input RTSP/1.0\r\nCSeq: 1\r\n\r\n", 400},
        {"DESCRIBE " + base + "/bad/input RTSP/9.9\r\nCSeq: 1\r\n\r\n", 400},
        {"PLAY " + base + "/bad/input RTSP/1.0\r\nCSeq: 1\r\nSession: 123456\r\n\r\n", 400},
        {"SETUP " + base + "/bad/input/stream=0 RTSP/1.0\r\nCSeq: 1\r\nTransport: garbage\r\n\r\n", 400},
        {"SETUP " + base + "/bad/input/stream=9 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n",
         400},
    };
    for (const auto& c : cases) {
        bool closed = false;
        const std::string answer = exchange(c.request, &closed);
        const int status = rawrtsp::statusOf(answer);
        std::printf("%.60s -> %s\n", c.request.substr(0, c.request.find("\r\n")).c_str(),
                    status ? answer.substr(0, answer.find("\r\n")).c_str() : closed ? "(closed)" : "(nothing)");
        EXPECT_TRUE((status >= c.lowest && status < 600) || (status == 0 && closed))
            << c.request.substr(0, 80) << " -> " << answer.substr(0, answer.find("\r\n"));
    }
}

TEST_F(BadInput, HugeHeader) {
    // One header line of 1 MiB, then 4096 header lines. The RTSP connection
    // keeps at most 4 KiB of a header line and drops the rest, so neither
    // costs memory; the request is answered (or refused) like any other.
    // Reading a megabyte of header takes the server seconds on a loaded
    // machine: the answer is awaited for longer than usual.
    const long before = testsupport::residentKiB();
    for (const std::string& headers :
         {"X-Big: " + std::string(1 << 20, 'h') + "\r\n", [] {
              std::string many;
              for (int k = 0; k < 4096; ++k) many += "X-Many-" + std::to_string(k) + ": value\r\n";
              return many;
          }()}) {
        bool closed = false;
        const std::string answer =
            exchange("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + headers + "\r\n", &closed, 15000);
        const int status = rawrtsp::statusOf(answer);
        std::printf("%zu header bytes -> %s\n", headers.size(),
                    status ? answer.substr(0, answer.find("\r\n")).c_str() : closed ? "(closed)" : "(nothing)");
        EXPECT_TRUE(status == 200 || (status >= 400 && status < 500) || (status == 0 && closed)) << status;
    }
    EXPECT_LT(testsupport::residentKiB() - before, 64 * 1024);
}

TEST_F(BadInput, SlowlorisIsDropped) {
    // A request dribbled a byte a second that never ends: the server closes
    // the connection (see the request rule in RtspServerSession) while the
    // good client goes on. Bounded: at most 30 bytes.
    int fd = rawrtsp::connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string request = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nX-Slow: ";
    const auto began = Clock::now();
    bool closed = false;
    for (size_t k = 0; k < 30 && !closed; ++k) {
        if (send(fd, &request[k % request.size()], 1, MSG_NOSIGNAL) != 1) {
            closed = true;
            break;
        }
        char byte;
        const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
        if (got > 0) ADD_FAILURE() << "an answer to an unfinished request";
        if (!closed) std::this_thread::sleep_for(milliseconds(1000));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    close(fd);
    std::printf("slowloris connection closed by the server after %.1f s\n", seconds);
    EXPECT_TRUE(closed) << "still open after 30 s";
}

TEST_F(BadInput, HugeBodyIsRefusedUnread) {
    // A request that announces 1 GiB of body and sends it: the server must
    // refuse it (an error answer or the end of the connection) instead of
    // holding the body in memory. Bounded: at most 256 MiB are sent, and a
    // send that cannot go on for 3 s ends the attempt.
    const long before = testsupport::residentKiB();
    int fd = rawrtsp::connectLoopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testsupport::sendAll(fd, "SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 1\r\n"
                                            "Content-Type: text/parameters\r\nContent-Length: 1073741824\r\n\r\n"));
    const std::string chunk(1 << 20, 'p');
    size_t sent = 0;
    long peak = before;
    while (sent < (256u << 20) && testsupport::sendAll(fd, chunk)) {
        sent += chunk.size();
        if (sent % (16u << 20) == 0) peak = std::max(peak, testsupport::residentKiB());
    }
    peak = std::max(peak, testsupport::residentKiB());
    // What came back: an error status, or nothing because the server closed.
    std::string answer;
    char buffer[4096];
    bool closed = false;
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed = got == 0 || errno == ECONNRESET;
            break;
        }
        answer.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    const int status = rawrtsp::statusOf(answer);
    std::printf("%zu MiB of a 1 GiB body sent -> %s, resident +%ld MiB\n", sent >> 20,
                status ? answer.substr(0, answer.find("\r\n")).c_str() : closed ? "(closed)" : "(nothing)",
                (peak - before) / 1024);
    EXPECT_TRUE(closed || status >= 400) << answer.substr(0, 80);
    EXPECT_FALSE(status >= 200 && status < 300);
    EXPECT_LT(peak - before, 32 * 1024) << "the body was held in memory";
}

TEST_F(BadInput, InvalidSessionNamesAreRefusedAtStart) {
    auto other = loopbackEngine()->createRtspServer();
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    for (const std::string& name : {std::string(), std::string("/lead"), std::string("trail/"),
                                    std::string("a//b"), std::string("sp ace"), std::string("q?x=1"),
                                    std::string("pct%20"), std::string("nul\0x", 5), std::string("\xc3\xa9t\xc3\xa9"),
                                    std::string("\xff\xfe"), std::string("crlf\r\nX: y")}) {
        EXPECT_EQ(-1, other->start(name, 0, false, Oblinor::AudioStreamConfiguration(), true, video)) << name;
        std::string ignored;
        EXPECT_EQ(-1, other->getUrl(ignored));
    }
    EXPECT_EQ(0, other->stop());
}

}  // namespace
