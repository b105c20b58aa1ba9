// An RtspClient stopped or destroyed from inside its own callbacks: from a
// frame (the stream's thread), from onConnected and onConnectError (the task
// queue's thread), and at the session below it from onConnected (the
// session's loop thread). Each returns, delivers nothing afterwards and ends
// its threads; none joins the thread it runs on.
#include <gtest/gtest.h>

#include "LoopbackSockets.h"
#include "MediaSupport.h"
#include "Quarnel/Session.h"

using namespace mediatest;

namespace {

enum class Action { Stop, Destroy };
enum class Trigger { VideoFrame, Connected, ConnectError };

// Acts on its client from inside the chosen event; owns the client when the
// action is Destroy (the reference dropped in the event is the last one).
class SelfEndingObserver : public ClientRecorder {
public:
    SelfEndingObserver(Action action, Trigger event) : action(action), event(event) {}

    std::shared_ptr<Oblinor::RtspClient> client;
    std::atomic<bool> acted{false};
    std::atomic<int> stopResult{-2};
    std::atomic<int> afterwards{0};  // events that came after the action

    void onVideoFrame(const Oblinor::RtspClient* c, const uint8_t* data, const unsigned int& size, const bool& key,
                      uint64_t timestamp) override {
        if (acted) ++afterwards;
        ClientRecorder::onVideoFrame(c, data, size, key, timestamp);
        if (event == Trigger::VideoFrame && videoCount() == 5) act();
    }
    void onConnected(const Oblinor::RtspClient* c) override {
        if (acted) ++afterwards;
        ClientRecorder::onConnected(c);
        if (event == Trigger::Connected) act();
    }
    void onConnectError(const Oblinor::RtspClient* c, const std::string& error) override {
        if (acted) ++afterwards;
        ClientRecorder::onConnectError(c, error);
        if (event == Trigger::ConnectError) act();
    }

private:
    void act() {
        if (acted) return;
        if (action == Action::Stop) {
            stopResult = client->stop();
        } else {
            client.reset();
        }
        acted = true;
    }
    const Action action;
    const Trigger event;
};

TEST(ClientTeardown, FromItsOwnCallbacks) {
    Oblinor::Engine* engine = loopbackEngine();
    auto server = engine->createRtspServer();
    ServerRecorder events;
    server->addObserver(&events);
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    ASSERT_EQ(0, server->start("teardown", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
    std::string url;
    ASSERT_EQ(0, server->getUrl(url));
    Pusher pusher(server.get(), splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"), "H264", 30);
    events.pusher = &pusher;
    const std::string refused = "rtsp://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/none";

    struct Case {
        Action action;
        Trigger event;
        bool tcp;
    } cases[] = {
        {Action::Destroy, Trigger::VideoFrame, true},   {Action::Destroy, Trigger::VideoFrame, false},
        {Action::Stop, Trigger::VideoFrame, true},      {Action::Stop, Trigger::VideoFrame, false},
        {Action::Destroy, Trigger::Connected, true},    {Action::Stop, Trigger::Connected, true},
        {Action::Destroy, Trigger::ConnectError, true}, {Action::Stop, Trigger::ConnectError, false},
    };
    {
        // GLib starts threads of its own at first use: count after one run.
        ClientRecorder warm;
        auto client = engine->createRtspClient();
        client->addObserver(&warm);
        ASSERT_EQ(0, client->start(url, true));
        ASSERT_TRUE(waitFor([&] { return warm.videoCount() >= 5; }, milliseconds(10000))) << warm.firstError();
        EXPECT_EQ(0, client->stop());
    }
    const int threadsBefore = threadCount();
    for (const Case& row : cases) {
        SCOPED_TRACE(std::string(row.action == Action::Stop ? "stop" : "destroy") + " from " +
                     (row.event == Trigger::VideoFrame  ? "onVideoFrame"
                      : row.event == Trigger::Connected ? "onConnected"
                                                      : "onConnectError") +
                     (row.tcp ? " over TCP" : " over UDP"));
        SelfEndingObserver observer(row.action, row.event);
        auto client = engine->createRtspClient();
        std::weak_ptr<Oblinor::RtspClient> watched = client;
        client->addObserver(&observer);
        ASSERT_EQ(0, client->start(row.event == Trigger::ConnectError ? refused : url, row.tcp));
        std::shared_ptr<Oblinor::RtspClient> kept;  // held by the test for Stop only
        if (row.action == Action::Stop) kept = client;
        observer.client = std::move(client);
        ASSERT_TRUE(waitFor([&] { return observer.acted.load(); }, milliseconds(10000))) << observer.firstError();
        if (row.action == Action::Stop) {
            EXPECT_EQ(0, observer.stopResult.load());
            EXPECT_EQ(0, kept->getState());
        } else {
            EXPECT_TRUE(watched.expired());
        }
        // Nothing more is delivered, and the client's threads end.
        std::this_thread::sleep_for(milliseconds(300));
        EXPECT_EQ(0, observer.afterwards.load());
        kept.reset();
        observer.client.reset();
        EXPECT_TRUE(waitFor([&] { return threadCount() <= threadsBefore; }, milliseconds(5000)))
            << threadCount() << " threads, " << threadsBefore << " before";
    }
    events.pusher = nullptr;
    pusher.stop();
    EXPECT_EQ(0, server->stop());
}

// The application stops the client while a frame callback is about to stop
// it too: the application's stop() waits for the callback, and the
// callback's stop() must not wait for the application's.
class RacingObserver : public ClientRecorder {
public:
    std::atomic<Oblinor::RtspClient*> client{nullptr};
    std::atomic<bool> signalled{false};
    std::atomic<int> stopResult{-2};
    void onVideoFrame(const Oblinor::RtspClient* c, const uint8_t* data, const unsigned int& size, const bool& key,
                      uint64_t timestamp) override {
        ClientRecorder::onVideoFrame(c, data, size, key, timestamp);
        if (videoCount() != 5) return;
        signalled = true;
        std::this_thread::sleep_for(milliseconds(100));  // the application's stop() is waiting by now
        stopResult = client.load()->stop();
    }
};

TEST(ClientTeardown, StopFromACallbackWhileTheApplicationStops) {
    auto server = loopbackEngine()->createRtspServer();
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    ASSERT_EQ(0, server->start("race", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
    std::string url;
    ASSERT_EQ(0, server->getUrl(url));
    Pusher pusher(server.get(), splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"), "H264", 30);
    RacingObserver observer;
    auto client = loopbackEngine()->createRtspClient();
    observer.client = client.get();
    client->addObserver(&observer);
    ASSERT_EQ(0, client->start(url, true));
    ASSERT_TRUE(waitFor([&] { return observer.signalled.load(); }, milliseconds(10000))) << observer.firstError();
    std::atomic<bool> stopped{false};
    std::thread application([&] {
        EXPECT_EQ(0, client->stop());
        stopped = true;
    });
    EXPECT_TRUE(waitFor([&] { return stopped.load(); }, milliseconds(5000))) << "stop() deadlocked";
    if (!stopped) application.detach();  // the process is stuck; let the test report it
    else application.join();
    EXPECT_EQ(0, observer.stopResult.load());
    pusher.stop();
    EXPECT_EQ(0, server->stop());
}

// A frame callback that restarts its client and stops it again, all in one
// call: the second stop() must not wait for the callback it runs in.
class RestartingObserver : public ClientRecorder {
public:
    std::atomic<Oblinor::RtspClient*> client{nullptr};
    std::string url;
    std::atomic<bool> done{false};
    std::atomic<int> results{0};  // 0 + 0 + 0 when all three succeed; -9 until then
    void onVideoFrame(const Oblinor::RtspClient* c, const uint8_t* data, const unsigned int& size, const bool& key,
                      uint64_t timestamp) override {
        ClientRecorder::onVideoFrame(c, data, size, key, timestamp);
        if (videoCount() != 5) return;
        Oblinor::RtspClient* target = client.load();
        results = target->stop() + target->start(url, true) + target->stop();
        done = true;
    }
};

TEST(ClientTeardown, RestartAndStopInOneCallback) {
    auto server = loopbackEngine()->createRtspServer();
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    ASSERT_EQ(0, server->start("restart", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
    std::string url;
    ASSERT_EQ(0, server->getUrl(url));
    Pusher pusher(server.get(), splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"), "H264", 30);
    RestartingObserver observer;
    observer.url = url;
    observer.results = -9;
    auto client = loopbackEngine()->createRtspClient();
    observer.client = client.get();
    client->addObserver(&observer);
    ASSERT_EQ(0, client->start(url, true));
    EXPECT_TRUE(waitFor([&] { return observer.done.load(); }, milliseconds(10000))) << "the callback never returned";
    EXPECT_EQ(0, observer.results.load());
    EXPECT_EQ(0, client->getState());
    if (observer.done) client.reset();
    pusher.stop();
    EXPECT_EQ(0, server->stop());
}

// The session below the client reports onConnected on its own loop thread;
// stopping or destroying it there must neither refuse nor join that thread.
class LoopThreadObserver : public Quarnel::IRtspClientSessionObserver {
public:
    std::shared_ptr<Quarnel::IRtspClientSession> session;
    bool destroy = false;
    std::atomic<bool> acted{false};
    std::atomic<int> stopResult{-2};
    void onVideoStreamConfig(const Quarnel::VideoStreamConfiguration&) override {}
    void onVideoFrame(const uint8_t*, const unsigned int&, const bool&, uint64_t) override {}
    void onAudioStreamConfig(const Quarnel::AudioStreamConfiguration&) override {}
    void onAudioFrame(const uint8_t*, const unsigned int&, uint64_t) override {}
    void onConnectError(const std::string&) override {}
    void onConnected() override {
        if (destroy) {
            session.reset();
        } else {
            stopResult = session->stop();
        }
        acted = true;
    }
};

TEST(ClientTeardown, SessionFromItsLoopThread) {
    auto server = loopbackEngine()->createRtspServer();
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    ASSERT_EQ(0, server->start("loop", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
    std::string url;
    ASSERT_EQ(0, server->getUrl(url));
    Pusher pusher(server.get(), splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"), "H264", 30);
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        LoopThreadObserver observer;
        observer.destroy = destroy;
        auto session = Quarnel::ISession::createRtspClientSession();
        std::weak_ptr<Quarnel::IRtspClientSession> watched = session;
        session->addObserver(&observer);
        Quarnel::RtspClientSessionConfiguration configuration;
        configuration.flag = true;
        configuration.url = url;
        ASSERT_EQ(0, session->start(configuration));
        std::shared_ptr<Quarnel::IRtspClientSession> kept = destroy ? nullptr : session;
        observer.session = std::move(session);
        ASSERT_TRUE(waitFor([&] { return observer.acted.load(); }, milliseconds(10000)));
        if (destroy) {
            EXPECT_TRUE(watched.expired());
        } else {
            EXPECT_EQ(0, observer.stopResult.load());
            EXPECT_EQ(Quarnel::RTSP_CLIENT_IDLE, kept->getState());
        }
    }
    pusher.stop();
    EXPECT_EQ(0, server->stop());
}

}  // namespace
