// A server released or stopped from inside its own observer events, as app
// code that cleans up in onStopVideoStream does: the process survives, the
// call returns at once, the port is freed soon after and no thread is left
// behind. A raw RTSP peer plays the stream and hangs up to raise the events.
#include <gtest/gtest.h>

#include <future>

#include "MediaSupport.h"
#include "RawRtsp.h"

using namespace mediatest;

namespace {

enum class Event { StartVideo, StopVideo, KeyframeRequest };
enum class Action { Release, Stop, StopThenRelease };

const char* name(Event event) {
    switch (event) {
        case Event::StartVideo: return "onStartVideoStream";
        case Event::StopVideo: return "onStopVideoStream";
        case Event::KeyframeRequest: return "onVideoKeyframeRequest";
    }
    return "?";
}

const char* name(Action action) {
    switch (action) {
        case Action::Release: return "release";
        case Action::Stop: return "stop";
        case Action::StopThenRelease: return "stop, then release";
    }
    return "?";
}

// Does `action` in the first `event` (the second key-frame request: the one
// of the viewer's PLAY), holding the server's only reference until then. The
// pusher keeps a plain pointer to the server, so it is stopped first.
class Hostile : public Oblinor::RtspServerObserver {
public:
    Hostile(Event event, Action action) : event(event), action(action) {}

    std::shared_ptr<Oblinor::RtspServer> server;
    std::atomic<Pusher*> pusher{nullptr};
    std::atomic<bool> acted{false};
    std::atomic<int> stopResult{-2};
    std::atomic<int> urlAfterStop{-2};
    std::atomic<long> microseconds{-1};  // the action's own duration

    void onStartVideoStream(const Oblinor::RtspServer*) override { on(Event::StartVideo); }
    void onStopVideoStream(const Oblinor::RtspServer*) override { on(Event::StopVideo); }
    void onStartAudioStream(const Oblinor::RtspServer*) override {}
    void onStopAudioStream(const Oblinor::RtspServer*) override {}
    void onVideoKeyframeRequest(const Oblinor::RtspServer*) override { on(Event::KeyframeRequest); }
    void onVideoBitrateChange(const Oblinor::RtspServer*, const int&) override {}

private:
    void on(Event happened) {
        if (happened != event) return;
        if (happened == Event::KeyframeRequest && ++keyframeRequests < 2) return;
        if (acted.exchange(true)) return;
        if (Pusher* p = pusher.load()) p->stop();
        const auto began = Clock::now();
        if (action != Action::Release) {
            stopResult = server->stop();
            std::string url;
            urlAfterStop = server->getUrl(url);
        }
        if (action != Action::Stop) server.reset();  // the last reference goes here
        microseconds =
            static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began).count());
    }
    const Event event;
    const Action action;
    int keyframeRequests = 0;  // loop thread only
};

bool portRefuses(int port) {
    const int fd = rawrtsp::connectLoopback(port);
    if (fd < 0) return true;
    close(fd);
    return false;
}

TEST(CallbackTeardown, ReleaseOrStopInsideAnEvent) {
    struct Case {
        Event event;
        Action action;
    };
    const Case cases[] = {
        {Event::StopVideo, Action::Release},      {Event::StopVideo, Action::Stop},
        {Event::StopVideo, Action::StopThenRelease}, {Event::StartVideo, Action::Release},
        {Event::StartVideo, Action::Stop},        {Event::KeyframeRequest, Action::Release},
        {Event::KeyframeRequest, Action::StopThenRelease},
    };
    Oblinor::Engine* engine = loopbackEngine();
    const auto units = splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264");
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    const int threadsBefore = threadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.action)) + " in " + name(c.event));
        Hostile hostile(c.event, c.action);
        hostile.server = engine->createRtspServer();
        Oblinor::RtspServer* server = hostile.server.get();
        server->addObserver(&hostile);
        ASSERT_EQ(0, server->start("teardown", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
        std::string url;
        ASSERT_EQ(0, server->getUrl(url));
        const int port = rawrtsp::portOf(url);
        url = "rtsp://127.0.0.1:" + std::to_string(port) + "/teardown";
        auto pusher = std::make_unique<Pusher>(server, units, "H264", 30);
        hostile.pusher = pusher.get();
        std::shared_ptr<Oblinor::RtspServer> keep;
        if (c.action == Action::Stop) keep = hostile.server;

        std::string why;
        const int fd = rawrtsp::playInterleaved(url, 0, &why);
        if (c.event == Event::StopVideo) {
            ASSERT_GE(fd, 0) << why;
            close(fd);  // the last viewer leaves: onStopVideoStream
        } else if (fd >= 0) {
            close(fd);
        }
        ASSERT_TRUE(waitFor([&] { return hostile.microseconds >= 0; }, milliseconds(10000)));
        std::printf("%s in %s: returned after %ld us\n", name(c.action), name(c.event), hostile.microseconds.load());
        EXPECT_LT(hostile.microseconds.load(), 2000000) << "the call waited inside the event";
        if (c.action != Action::Release) {
            EXPECT_EQ(0, hostile.stopResult.load());
            EXPECT_EQ(-1, hostile.urlAfterStop.load()) << "still serving after stop";
        }
        EXPECT_TRUE(waitFor([&] { return portRefuses(port); }, milliseconds(5000))) << "the port is still served";
        if (keep) {
            // A server stopped from its event starts again, on the same port.
            EXPECT_EQ(0, keep->start("teardown", port, false, Oblinor::AudioStreamConfiguration(), true, video));
            EXPECT_EQ(0, keep->stop());
            keep.reset();
        }
        hostile.server.reset();
    }
    // The loop threads of the released servers were joined.
    EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore + 2; }, milliseconds(5000)))
        << threadsBefore << " threads before, " << threadCount() << " after";
}

}  // namespace

namespace {

// An event that calls back into its server while another thread stops it.
class Asking : public Oblinor::RtspServerObserver {
public:
    Oblinor::RtspServer* server = nullptr;
    std::atomic<bool> inEvent{false};
    std::atomic<int> urlResult{-2};
    void onStartVideoStream(const Oblinor::RtspServer*) override {
        inEvent = true;
        std::this_thread::sleep_for(milliseconds(300));  // the other thread is in stop() now
        std::string url;
        urlResult = server->getUrl(url);
    }
    void onStopVideoStream(const Oblinor::RtspServer*) override {}
    void onStartAudioStream(const Oblinor::RtspServer*) override {}
    void onStopAudioStream(const Oblinor::RtspServer*) override {}
    void onVideoKeyframeRequest(const Oblinor::RtspServer*) override {}
    void onVideoBitrateChange(const Oblinor::RtspServer*, const int&) override {}
};

TEST(CallbackTeardown, AnEventCallsTheServerWhileAnotherThreadStopsIt) {
    auto server = loopbackEngine()->createRtspServer();
    Asking asking;
    asking.server = server.get();
    server->addObserver(&asking);
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    ASSERT_EQ(0, server->start("asking", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
    std::string url;
    ASSERT_EQ(0, server->getUrl(url));
    url = "rtsp://127.0.0.1:" + std::to_string(rawrtsp::portOf(url)) + "/asking";
    Pusher pusher(server.get(), splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"), "H264", 30);
    std::string why;
    const int fd = rawrtsp::playInterleaved(url, 0, &why);
    ASSERT_GE(fd, 0) << why;
    ASSERT_TRUE(waitFor([&] { return asking.inEvent.load(); }, milliseconds(5000)));
    pusher.stop();
    auto stopped = std::async(std::launch::async, [&] { return server->stop(); });
    if (stopped.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "stop() and the event's getUrl wait for each other";
        std::fflush(stdout);
        std::_Exit(1);  // the two threads are deadlocked: nothing can be cleaned up
    }
    EXPECT_EQ(0, stopped.get());
    EXPECT_EQ(0, asking.urlResult.load()) << "getUrl inside the event, before stop() went through";
    close(fd);
}

}  // namespace
