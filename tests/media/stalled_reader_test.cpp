// A TCP reader that stops reading: a raw socket plays the stream with
// interleaved transport and never reads again. The server must drop it within
// a bounded time, and meanwhile the other readers (our clients, TCP and UDP)
// go on receiving every frame without a stall.
#include <gtest/gtest.h>

#include "MediaSupport.h"
#include "RawRtsp.h"

using namespace mediatest;

namespace {

// The longest pause between two frames of a reader within [from, to].
Clock::duration longestGap(const ClientRecorder& recorder, Clock::time_point from, Clock::time_point to) {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    Clock::duration longest{};
    for (size_t k = 1; k < recorder.video.size(); ++k) {
        if (recorder.video[k].arrival < from || recorder.video[k - 1].arrival > to) continue;
        longest = std::max(longest, recorder.video[k].arrival - recorder.video[k - 1].arrival);
    }
    return longest;
}

TEST(StalledReader, IsDroppedWhileTheOthersKeepTheirRate) {
    Oblinor::Engine* engine = loopbackEngine();
    const auto units = splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264");
    auto server = engine->createRtspServer();
    ServerRecorder events;
    server->addObserver(&events);
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    ASSERT_EQ(0, server->start("stalled", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
    std::string url;
    ASSERT_EQ(0, server->getUrl(url));
    url = "rtsp://127.0.0.1:" + std::to_string(rawrtsp::portOf(url)) + "/stalled";
    Pusher pusher(server.get(), units, "H264", 30);
    events.pusher = &pusher;

    struct Reader {
        std::shared_ptr<Oblinor::RtspClient> client;
        ClientRecorder frames;
        bool tcp;
    };
    std::vector<std::unique_ptr<Reader>> readers;
    for (bool tcp : {true, true, false}) {
        auto reader = std::make_unique<Reader>();
        reader->tcp = tcp;
        reader->client = engine->createRtspClient();
        reader->frames.keepVideo = false;
        reader->client->addObserver(&reader->frames);
        ASSERT_EQ(0, reader->client->start(url, tcp));
        readers.push_back(std::move(reader));
    }
    for (auto& reader : readers)
        ASSERT_TRUE(waitFor([&] { return reader->frames.videoCount() >= 10; }, milliseconds(10000)))
            << reader->frames.firstError();

    // A small receive window, so that the stall shows at once. The larger
    // access units of the stream are bigger than the whole window.
    std::string why;
    const int stalled = rawrtsp::playInterleaved(url, 4096, &why);
    ASSERT_GE(stalled, 0) << why;
    const auto stalledAt = Clock::now();
    const size_t before = readers[0]->frames.videoCount();
    // From here on the socket is never read, until the server has given up on
    // it: then a non-blocking drain ends in the close.
    bool dropped = false;
    Clock::time_point droppedAt = stalledAt;
    for (int round = 0; round < 300 && !dropped; ++round) {
        std::this_thread::sleep_for(milliseconds(50));
        // Looking without reading: the server resets the connection (a
        // closing handshake would wait behind the unread bytes).
        int pendingError = 0;
        socklen_t length = sizeof pendingError;
        getsockopt(stalled, SOL_SOCKET, SO_ERROR, &pendingError, &length);
        tcp_info info{};
        socklen_t infoLength = sizeof info;
        getsockopt(stalled, IPPROTO_TCP, TCP_INFO, &info, &infoLength);
        if (info.tcpi_state == TCP_CLOSE_WAIT || info.tcpi_state == TCP_CLOSE || pendingError != 0) {
            dropped = true;
            droppedAt = Clock::now();
        }
    }
    const double dropSeconds = std::chrono::duration<double>(droppedAt - stalledAt).count();
    EXPECT_TRUE(dropped) << "the stalled reader was not dropped within 15 s";
    close(stalled);
    // A further second of streaming after the drop.
    std::this_thread::sleep_for(milliseconds(1000));
    const auto end = Clock::now();
    const size_t during = readers[0]->frames.videoCount() - before;
    std::printf("stalled reader dropped after %.2f s; a TCP reader got %zu frames meanwhile (%.1f/s)\n",
                dropSeconds, during, during / std::chrono::duration<double>(end - stalledAt).count());
    for (size_t k = 0; k < readers.size(); ++k) {
        const auto gap = std::chrono::duration<double>(longestGap(readers[k]->frames, stalledAt, end)).count();
        std::printf("reader %zu (%s): longest pause between frames %.0f ms\n", k, readers[k]->tcp ? "tcp" : "udp",
                    gap * 1000);
        // At 30 frames per second a frame is due every 33 ms; a reader held
        // up behind the stalled one would pause for the whole detection time
        // (2 s). The bound leaves room for a loaded machine.
        EXPECT_LT(gap, 1.5) << "reader " << k;
        EXPECT_TRUE(readers[k]->frames.firstError().empty()) << readers[k]->frames.firstError();
    }
    for (auto& reader : readers) EXPECT_EQ(0, reader->client->stop());
    // The dropped reader counted as a viewer until its connection closed: with
    // every reader gone the stream has stopped, before the server stops.
    EXPECT_TRUE(waitFor([&] { return events.videoStops.load() == 1; }, milliseconds(3000)))
        << "the dropped reader is still counted as a viewer";
    EXPECT_EQ(1, events.videoStarts.load());
    events.pusher = nullptr;
    pusher.stop();
    EXPECT_EQ(0, server->stop());
    EXPECT_EQ(events.videoStarts.load(), events.videoStops.load());
}

}  // namespace
