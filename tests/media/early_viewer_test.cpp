// Viewers that arrive before the stream has frames: each is answered at
// once, other peers are served meanwhile, stop() stays prompt, and once
// frames flow the same request succeeds. Raw RTSP over loopback; every
// receive is bounded by a 3 s time-out.
#include <gtest/gtest.h>

#include "LoopbackSockets.h"
#include "MediaSupport.h"
#include "RawRtsp.h"

using namespace mediatest;

namespace {

class EarlyViewer : public ::testing::Test {
protected:
    void SetUp() override {
        server = loopbackEngine()->createRtspServer();
        server->addObserver(&events);
        Oblinor::VideoStreamConfiguration video;
        video.width = 640;
        video.height = 480;
        ASSERT_EQ(0, server->start("early", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
        std::string served;
        ASSERT_EQ(0, server->getUrl(served));
        port = rawrtsp::portOf(served);
        url = "rtsp://127.0.0.1:" + std::to_string(port) + "/early";
    }
    void TearDown() override {
        events.pusher = nullptr;
        if (pusher) pusher->stop();
        if (server) server->stop();
        for (int fd : sockets) close(fd);
    }

    // A connection with `request` sent on it.
    int sendOn(const std::string& request) {
        const int fd = rawrtsp::connectLoopback(port);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            sockets.push_back(fd);
            EXPECT_TRUE(testsupport::sendAll(fd, request));
        }
        return fd;
    }
    std::string request(const std::string& method, const std::string& target, const std::string& extra = "") {
        return method + " " + target + " RTSP/1.0\r\nCSeq: 1\r\n" + extra + "\r\n";
    }
    static std::string statusLine(const std::string& answer) {
        return answer.empty() ? std::string("(no answer)") : answer.substr(0, answer.find("\r\n"));
    }
    void startPushing() {
        pusher = std::make_unique<Pusher>(server.get(),
                                          splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"),
                                          "H264", 30);
        events.pusher = pusher.get();
    }

    std::shared_ptr<Oblinor::RtspServer> server;
    ServerRecorder events;
    std::unique_ptr<Pusher> pusher;
    std::vector<int> sockets;
    std::string url;
    int port = 0;
};

double secondsSince(Clock::time_point began) { return std::chrono::duration<double>(Clock::now() - began).count(); }

TEST_F(EarlyViewer, IsAnsweredAtOnceAndBlocksNobody) {
    const auto began = Clock::now();
    const int early = sendOn(request("DESCRIBE", url, "Accept: application/sdp\r\n"));
    // A second peer, while the first one's request is in: served.
    const int other = sendOn(request("OPTIONS", url));
    const std::string options = rawrtsp::readResponse(other);
    const double optionsSeconds = secondsSince(began);
    const std::string described = rawrtsp::readResponse(early);
    const double describeSeconds = secondsSince(began);
    // SETUP without DESCRIBE would build the media the same way.
    const std::string setup = rawrtsp::readResponse(
        sendOn(request("SETUP", url + "/stream=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    std::printf("before the first frame: DESCRIBE -> %s after %.3f s, OPTIONS of another peer -> %s after %.3f s, "
                "SETUP -> %s\n",
                statusLine(described).c_str(), describeSeconds, statusLine(options).c_str(), optionsSeconds,
                statusLine(setup).c_str());
    EXPECT_EQ(200, rawrtsp::statusOf(options)) << "the other peer was not served";
    EXPECT_EQ(503, rawrtsp::statusOf(described));
    EXPECT_EQ(503, rawrtsp::statusOf(setup));
    EXPECT_GE(events.keyframeRequests.load(), 1) << "the application was not asked for frames";

    // Once frames flow, the same viewer is served.
    startPushing();
    std::string why;
    int fd = -1;
    for (int attempt = 0; attempt < 20 && fd < 0; ++attempt) {
        fd = rawrtsp::playInterleaved(url, 0, &why);
        if (fd < 0) std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_GE(fd, 0) << why;
    if (fd >= 0) sockets.push_back(fd);

    const auto stopping = Clock::now();
    EXPECT_EQ(0, server->stop());
    std::printf("stop() with a viewer took %.3f s\n", secondsSince(stopping));
    EXPECT_LT(secondsSince(stopping), 3.0);
}

TEST_F(EarlyViewer, StopIsPromptWhileAViewerWaitsForFrames) {
    // Frames came and stopped: the viewer's DESCRIBE builds the media, which
    // then waits for frames that do not come.
    startPushing();
    ASSERT_TRUE(waitFor([&] { return pusher->pushed >= 5; }, milliseconds(5000)));
    events.pusher = nullptr;
    pusher->stop();
    const int waiting = sendOn(request("DESCRIBE", url, "Accept: application/sdp\r\n"));
    std::this_thread::sleep_for(milliseconds(300));
    const auto stopping = Clock::now();
    EXPECT_EQ(0, server->stop());
    const double stopSeconds = secondsSince(stopping);
    const std::string answer = rawrtsp::readResponse(waiting);
    std::printf("stop() while a DESCRIBE waits for frames took %.3f s; the DESCRIBE got %s\n", stopSeconds,
                statusLine(answer).c_str());
    EXPECT_LT(stopSeconds, 3.0);
    EXPECT_NE(200, rawrtsp::statusOf(answer));
}

TEST_F(EarlyViewer, AWaitForFramesThatStoppedIsBounded) {
    // As above without stop(): the viewer gets an answer and other peers are
    // served after a bounded wait, not after the media's 20 s preroll limit.
    startPushing();
    ASSERT_TRUE(waitFor([&] { return pusher->pushed >= 5; }, milliseconds(5000)));
    events.pusher = nullptr;
    pusher->stop();
    const auto began = Clock::now();
    const int waiting = sendOn(request("DESCRIBE", url, "Accept: application/sdp\r\n"));
    std::this_thread::sleep_for(milliseconds(100));
    const int other = sendOn(request("OPTIONS", url));
    std::string options;
    for (int reads = 0; reads < 4 && options.empty(); ++reads) options = rawrtsp::readResponse(other);
    const double optionsSeconds = secondsSince(began);
    std::string answer;
    for (int reads = 0; reads < 4 && answer.empty(); ++reads) answer = rawrtsp::readResponse(waiting);
    std::printf("frames stopped: DESCRIBE -> %s, OPTIONS of another peer -> %s after %.3f s\n",
                statusLine(answer).c_str(), statusLine(options).c_str(), optionsSeconds);
    EXPECT_EQ(503, rawrtsp::statusOf(answer));
    EXPECT_EQ(200, rawrtsp::statusOf(options));
    EXPECT_LT(optionsSeconds, 10.0);
}

}  // namespace
