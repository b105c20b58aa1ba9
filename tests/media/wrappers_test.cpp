// RtspServerImpl and RtspClientImpl as adapters: results passed through,
// events dropped without an observer, the reporting object as first
// argument, a second start that re-adds the wrapper as the session's
// observer, and connection events that go through the task queue safely
// (10 ms later, on its thread, never to a client or observer that is gone).
#include <gtest/gtest.h>

#include "MediaSupport.h"
#include "engine/TaskQueue.h"
#include "media/RtspClientImpl.h"
#include "media/RtspServerImpl.h"

using namespace mediatest;

namespace {

// Checks the two wrappers from both sides: tests call their public methods as an application
// would, and raise events through the session observer interface as the session would, then look
// at what a recorder received. Other tests stream real video over loopback through the engine that
// loopbackEngine() shares between them, so a test that reconfigures it must put it back. threadOf
// posts a task that stores its thread id and blocks until that task has run, which also makes it
// the base of drain. Calling it on the queue's own thread would wait forever.
std::thread::id threadOf(Oblinor::TaskQueue& queue) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread::id id;
    // Capturing locals by reference works because the function does not return before the task has
    // set done.
    queue.Async([&] {
        std::lock_guard<std::mutex> lock(m);
        id = std::this_thread::get_id();
        done = true;
        // Notifying with the mutex held keeps the waiter from returning, and so destroying cv,
        // before this call is over.
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a task that finished before the wait began, whose notification nobody
    // heard.
    cv.wait(lock, [&] { return done; });
    return id;
}

// Waits until every task posted so far has run.
void drain(Oblinor::TaskQueue& queue) { threadOf(queue); }

// One object goes through every state in turn. A refused start must leave it startable, because
// the later start of the same object has to return 0.
TEST(ServerWrapper, PassesResultsThroughBeforeAndAfterStart) {
    Oblinor::RtspServerImpl server("lo");
    std::string url = "unchanged";
    EXPECT_EQ(0, server.stop());                 // not started: the session says 0
    EXPECT_EQ(-1, server.getUrl(url));           // not started: -1
    // A failed getUrl must leave the caller's string alone.
    EXPECT_EQ("unchanged", url);
    const uint8_t byte = 0;
    EXPECT_EQ(-1, server.pushVideoFrame(&byte, 1, 0));
    EXPECT_EQ(-1, server.pushAudioFrame(&byte, 1, 0));
    EXPECT_EQ(0, server.addObserver(nullptr));
    Oblinor::VideoStreamConfiguration video;
    video.codec = "VP8";
    // Audio is disabled here, so only the video codec can be the cause of the refusal.
    EXPECT_EQ(-1, server.start("s", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
    Oblinor::AudioStreamConfiguration audio;
    audio.codec = "L24";  // with depth 16: refused
    EXPECT_EQ(-1, server.start("s", 0, true, audio, false, Oblinor::VideoStreamConfiguration()));
    video.codec = "H264";
    // Differs from the next call only in the name, so the refusal must come from the space or the
    // question mark in it.
    EXPECT_EQ(-1, server.start("bad path?", 0, false, audio, true, video));
    EXPECT_EQ(0, server.start("s", 0, false, audio, true, video));  // audio disabled: its description is not used
    EXPECT_EQ(-1, server.start("s", 0, false, audio, true, video));  // already started
    EXPECT_EQ(0, server.getUrl(url));
    // rfind with position 0 is a prefix test: it gives 0 only if the URL begins with this text.
    // The port after it varies, since port 0 was asked for.
    EXPECT_EQ(0u, url.rfind("rtsp://127.0.0.1:", 0)) << url;
    EXPECT_EQ(0, server.stop());
    EXPECT_EQ(0, server.stop());
    EXPECT_EQ(-1, server.getUrl(url));
}

// The second server is refused while the first holds the port, and the same object must then start
// once the port is released.
TEST(ServerWrapper, PortInUseIsRefused) {
    Oblinor::RtspServerImpl first("lo"), second("lo");
    Oblinor::VideoStreamConfiguration video;
    ASSERT_EQ(0, first.start("a", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
    std::string url;
    first.getUrl(url);
    // Takes what follows the last colon; stoi stops at the slash, so ":40000/a" gives 40000.
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    EXPECT_EQ(-1, second.start("b", port, false, Oblinor::AudioStreamConfiguration(), true, video));
    first.stop();
    // The port is free at once after stop.
    EXPECT_EQ(0, second.start("b", port, false, Oblinor::AudioStreamConfiguration(), true, video));
    second.stop();
}

TEST(ServerWrapper, EventsGoToTheCurrentObserverWithTheServer) {
    Oblinor::RtspServerImpl server("lo");
    // Events are raised by hand through the interface the session reports to, so no server has to
    // be started.
    Quarnel::IRtspServerSessionObserver& side = server;
    side.onStartVideoStream();  // no observer yet: dropped
    ServerRecorder recorder;
    recorder.expected = &server;
    server.addObserver(&recorder);
    side.onStartVideoStream();
    side.onStopVideoStream();
    side.onStartAudioStream();
    side.onStopAudioStream();
    side.onVideoKeyframeRequest();
    side.onVideoBitrateChange(1200);
    // Exactly 1 each: the start raised before there was an observer must not arrive late, and no
    // event may end up in another's callback.
    EXPECT_EQ(1, recorder.videoStarts.load());
    EXPECT_EQ(1, recorder.videoStops.load());
    EXPECT_EQ(1, recorder.audioStarts.load());
    EXPECT_EQ(1, recorder.audioStops.load());
    EXPECT_EQ(1, recorder.keyframeRequests.load());
    EXPECT_EQ(1, recorder.bitrateChanges.load());
    EXPECT_EQ(0, recorder.wrongServer.load());
    server.addObserver(nullptr);
    side.onStartVideoStream();
    EXPECT_EQ(1, recorder.videoStarts.load());
}

// Starts the same server twice with one observer added once. If the second start did not add the
// wrapper to the session again, the second round would see no events.
TEST(ServerWrapper, SecondStartKeepsReportingToTheObserver) {
    auto server = loopbackEngine()->createRtspServer();
    ASSERT_TRUE(server);
    ServerRecorder recorder;
    recorder.expected = server.get();
    server->addObserver(&recorder);
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    const auto units = splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264");
    for (const char* name : {"first", "second/path"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(0, server->start(name, 0, false, Oblinor::AudioStreamConfiguration(), true, video));
        std::string url;
        ASSERT_EQ(0, server->getUrl(url));
        EXPECT_NE(std::string::npos, url.find(std::string("/") + name));
        Pusher pusher(server.get(), units, "H264", 30);
        recorder.pusher = &pusher;
        // The recorder's counters run on through both rounds, so expectations are relative: the
        // first round goes from 0 to 1, the second from 1 to 2.
        const int before = recorder.videoStarts.load();
        const std::string sdp = describe(url);
        EXPECT_NE(std::string::npos, sdp.find("200 OK")) << sdp;
        EXPECT_GE(recorder.keyframeRequests.load(), 1);
        auto client = loopbackEngine()->createRtspClient();
        ClientRecorder frames;
        client->addObserver(&frames);
        client->start(url, true);
        EXPECT_TRUE(waitFor([&] { return frames.videoCount() > 5; }, milliseconds(10000)));
        // The describe request above must not count as a viewer, so the client's start is the only
        // one in this round.
        EXPECT_EQ(before + 1, recorder.videoStarts.load());
        client->stop();
        // The recorder outlives the pusher, which is destroyed at the end of each round, so its
        // pointer is cleared first.
        recorder.pusher = nullptr;
        pusher.stop();
        // The server learns of the client's stop with a delay, hence the wait. After it, stopping
        // the server must not raise a second stop, as no viewer is left.
        EXPECT_TRUE(waitFor([&] { return recorder.videoStops.load() == before + 1; }, milliseconds(5000)));
        EXPECT_EQ(0, server->stop());
        EXPECT_EQ(before + 1, recorder.videoStops.load());
    }
    EXPECT_EQ(0, recorder.wrongServer.load());
}

TEST(EngineFactories, NeedAnInitialisedEngineAndGiveTheFirstInterface) {
    Oblinor::Engine* engine = loopbackEngine();
    engine->release();
    EXPECT_EQ(nullptr, engine->createRtspServer()) << "released";
    EXPECT_EQ(nullptr, engine->createRtspClient()) << "released";

    // The server is bound to the first configured interface: one that does not
    // exist makes its start fail, whatever follows it. The last row restores
    // the configuration of loopbackEngine() for the tests after this one.
    const struct {
        std::vector<std::string> interfaces;
        // The result expected from the server's start: 0 or -1.
        int started;
    } cases[] = {
        {{"lo", "oblinor-none0"}, 0},
        {{"oblinor-none0", "lo"}, -1},
        {{"lo"}, 0},
    };
    for (const auto& c : cases) {
        Oblinor::EngineConfiguration configuration;
        configuration.networkInterfaceNames = c.interfaces;
        configuration.enableBeingControlled = false;
        configuration.enableBeingSearched = false;
        configuration.enableSearch = false;
        configuration.info.name = "media-test-" + std::to_string(getpid());
        // In the first round the engine is already released, so a repeated release has to be
        // harmless.
        engine->release();
        engine->initialize(configuration);
        auto server = engine->createRtspServer();
        auto client = engine->createRtspClient();
        // Both objects must exist even in the row whose first interface is missing; only the start
        // may fail there.
        ASSERT_TRUE(server);
        ASSERT_TRUE(client);
        EXPECT_NE(nullptr, dynamic_cast<Oblinor::RtspServerImpl*>(server.get()));
        EXPECT_NE(nullptr, dynamic_cast<Oblinor::RtspClientImpl*>(client.get()));
        Oblinor::VideoStreamConfiguration video;
        video.codec = "H264";
        EXPECT_EQ(c.started, server->start("first", 0, false, Oblinor::AudioStreamConfiguration(), true, video))
            << "first interface " << c.interfaces.front();
        std::string url;
        if (c.started == 0 && server->getUrl(url) == 0) {
            EXPECT_EQ(0u, url.rfind("rtsp://127.0.0.1:", 0)) << url;
        }
        // Stop returns 0 after a failed start too.
        EXPECT_EQ(0, server->stop());
    }
}

// GoogleTest builds a new fixture for each test, so queue, client and recorder are never shared
// between tests.
class ClientWrapper : public ::testing::Test {
protected:
    std::shared_ptr<Oblinor::TaskQueue> queue = std::make_shared<Oblinor::TaskQueue>();
    std::shared_ptr<Oblinor::RtspClientImpl> client = std::make_shared<Oblinor::RtspClientImpl>(queue);
    ClientRecorder recorder;
    // Dereferences the current client, so it must not be called between resetting client and
    // assigning a new one.
    Quarnel::IRtspClientSessionObserver& side() { return *client; }
};

// Stopping a client that never started succeeds, even twice, while a malformed URL is refused by
// start itself.
TEST_F(ClientWrapper, PassesResultsThrough) {
    EXPECT_EQ(0, client->stop());
    EXPECT_EQ(0, client->stop());
    EXPECT_EQ(0, client->getState());
    EXPECT_EQ(0, client->addObserver(nullptr));
    EXPECT_EQ(-1, client->start("not a url", false));
}

TEST_F(ClientWrapper, ConnectionEventsComeOnTheQueueTenMillisecondsLater) {
    const auto queueThread = threadOf(*queue);
    recorder.expected = client.get();
    client->addObserver(&recorder);
    // Taken before the first event is raised, so the measured delay cannot come out shorter than
    // the real one.
    const auto reported = Clock::now();
    side().onConnected();
    side().onConnectError("Not found");
    // The error is raised second and the queue keeps the order, so once it has arrived the
    // connected event has been recorded as well.
    ASSERT_TRUE(waitFor([&] { return !recorder.firstError().empty(); }, milliseconds(2000)));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(2u, recorder.events.size());
    EXPECT_TRUE(recorder.events[0].error.empty());
    EXPECT_EQ("Not found", recorder.events[1].error);
    for (const auto& event : recorder.events) EXPECT_EQ(queueThread, event.thread);
    EXPECT_GE(recorder.events[0].when - reported, milliseconds(10));
    // The delays add up although both events are raised back to back: the second arrives at least
    // 10 ms after the first, so at least 20 ms after reported.
    EXPECT_GE(recorder.events[1].when - recorder.events[0].when, milliseconds(10));
    EXPECT_EQ(0, recorder.wrongClient);
}

TEST_F(ClientWrapper, NoObserverNoTask) {
    side().onConnected();
    side().onConnectError("x");
    // A posted task reads the observer when it runs: had one been posted, it
    // would deliver to the observer set now.
    client->addObserver(&recorder);
    drain(*queue);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_TRUE(recorder.events.empty());
}

// In both halves an observer is set when the event is raised, so a task is posted, unlike in the
// test above; its target disappears before it runs.
TEST_F(ClientWrapper, TaskForAGoneClientOrObserverDeliversNothing) {
    client->addObserver(&recorder);
    side().onConnected();
    client.reset();  // the client goes before its task runs
    drain(*queue);
    EXPECT_TRUE(recorder.events.empty());

    client = std::make_shared<Oblinor::RtspClientImpl>(queue);
    client->addObserver(&recorder);
    side().onConnectError("x");
    client->addObserver(nullptr);  // the observer goes before the task runs
    drain(*queue);
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ClientWrapper, WithoutTheQueueOnlyConnectionEventsAreLost) {
    recorder.expected = client.get();
    client->addObserver(&recorder);
    // The test holds the owning pointer, so this ends the queue only as long as the client keeps
    // no owning reference of its own.
    queue.reset();
    side().onConnected();
    side().onConnectError("x");
    const uint8_t bytes[3] = {1, 2, 3};
    // Frames and stream descriptions do not use the queue: they reach the recorder during these
    // calls, so the checks below need no wait.
    side().onVideoFrame(bytes, 3, true, 42);
    side().onAudioFrame(bytes, 2, 43);
    // Width, height and frame rate all differ, as do the audio numbers below, so swapped fields
    // would show.
    Quarnel::VideoStreamConfiguration video(320, 240, 25, 999, "H265");
    side().onVideoStreamConfig(video);
    Quarnel::AudioStreamConfiguration audio(false, 44100, 1, 24, "L24");
    side().onAudioStreamConfig(audio);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    EXPECT_TRUE(recorder.events.empty());
    ASSERT_EQ(1u, recorder.video.size());
    EXPECT_EQ(std::string("\x01\x02\x03", 3), recorder.video[0].data);
    EXPECT_TRUE(recorder.video[0].key);
    EXPECT_EQ(42u, recorder.video[0].timestamp);
    ASSERT_EQ(1u, recorder.audio.size());
    EXPECT_EQ(43u, recorder.audio[0].timestamp);
    EXPECT_EQ(320, recorder.width);
    EXPECT_EQ(240, recorder.height);
    EXPECT_EQ(25, recorder.frameRate);
    EXPECT_EQ("H265", recorder.videoCodec);
    EXPECT_EQ(44100, recorder.sampleRate);
    EXPECT_EQ(1, recorder.channels);
    EXPECT_EQ(24, recorder.depth);
    EXPECT_EQ("L24", recorder.audioCodec);
    EXPECT_EQ(0, recorder.wrongClient);
}

}  // namespace
