// Twenty start/stop cycles of a server and a client in one process on the
// same port: every cycle streams, the port is free again after each stop, and
// no thread is left behind (leaks are the sanitizer build's to find).
#include <gtest/gtest.h>

#include "MediaSupport.h"
#include "ProcessFigures.h"

using namespace mediatest;

TEST(Cycles, TwentyServerAndClientCyclesOnOnePort) {
    Oblinor::Engine* engine = loopbackEngine();
    const auto units = splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264");
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    Oblinor::AudioStreamConfiguration audio;
    const std::string audioBytes = readFile(contentDir() + "/test.s16be");
    int port = 0;
    int threadsAfterWarmUp = -1;
    long rssAfterWarmUp = 0;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        auto server = engine->createRtspServer();
        ServerRecorder events;
        server->addObserver(&events);
        ASSERT_EQ(0, server->start("cycle", port, true, audio, true, video));
        std::string url;
        ASSERT_EQ(0, server->getUrl(url));
        if (port == 0) port = std::stoi(url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1));
        Pusher pusher(server.get(), units, "H264", 30, audioBytes, 48000 / 30 * 4);
        events.pusher = &pusher;
        auto client = engine->createRtspClient();
        ClientRecorder frames;
        frames.keepVideo = false;
        client->addObserver(&frames);
        ASSERT_EQ(0, client->start(url, cycle % 2 == 0));
        EXPECT_TRUE(waitFor([&] { return frames.videoCount() >= 3 && frames.audioCount() >= 3; },
                            milliseconds(10000)))
            << frames.firstError();
        EXPECT_EQ(0, client->stop());
        events.pusher = nullptr;
        pusher.stop();
        EXPECT_EQ(0, server->stop());
        EXPECT_EQ(events.videoStarts.load(), events.videoStops.load());
        client.reset();
        server.reset();
        if (cycle == 2) {
            threadsAfterWarmUp = threadCount();
            rssAfterWarmUp = testsupport::residentKiB();
        }
    }
    const long rss = testsupport::residentKiB();
    std::printf("threads %d -> %d, resident %ld kB -> %ld kB after 17 more cycles\n", threadsAfterWarmUp,
                threadCount(), rssAfterWarmUp, rss);
    // GStreamer keeps a few pooled threads; the count must not grow per cycle.
    EXPECT_LE(threadCount(), threadsAfterWarmUp + 2);
}
