// When an RTSP server's or client's observer may be destroyed: right after
// addObserver(), stop() or the object's destruction has returned on another
// thread, also while a callback to it was running at that moment, and after
// an addObserver(nullptr) from inside its own callback. The observer's first
// call holds on for a while so that the call overlaps the one under test;
// every call then notes whether its observer still lives (a registry of live
// observers, so that a plain build sees it too) and touches the observer's
// members (so that AddressSanitizer reports the use after free).
//
// The synthetic cases drive the wrappers' session side directly (no
// session, so they also run under ThreadSanitizer); the others run a real
// server, pusher and client on loopback.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>

#include "MediaSupport.h"
#include "engine/TaskQueue.h"
#include "media/RtspClientImpl.h"
#include "media/RtspServerImpl.h"

using namespace mediatest;

namespace {

constexpr milliseconds kHold{150};

// The observers alive now, and the calls that ended in a destroyed one.
struct Registry {
    std::mutex mutex;
    std::set<const void*> live;
    std::atomic<int> lateCalls{0};

    void add(const void* observer) {
        std::lock_guard<std::mutex> lock(mutex);
        live.insert(observer);
    }
    void remove(const void* observer) {
        std::lock_guard<std::mutex> lock(mutex);
        live.erase(observer);
    }
    bool alive(const void* observer) {
        std::lock_guard<std::mutex> lock(mutex);
        return live.count(observer) != 0;
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// The body of every call of both observers below.
class Watched {
public:
    Watched() { registry().add(this); }
    virtual ~Watched() { registry().remove(this); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    std::atomic<bool> entered{false};
    std::atomic<int> calls{0};
    // The call that holds on (or runs `inside` instead) is the first one that
    // `holds` accepts.
    std::function<bool(const std::string& callback)> holds = [](const std::string&) { return true; };
    std::function<void()> inside;

protected:
    void call(const std::string& callback) {
        if (holds(callback) && !entered.exchange(true)) {
            if (inside) {
                inside();
            } else {
                std::this_thread::sleep_for(kHold);
            }
        }
        if (!registry().alive(this)) ++registry().lateCalls;
        ++calls;
    }
};

class ClientObserver : public Oblinor::RtspClientObserver, public Watched {
public:
    void onVideoStreamConfig(const Oblinor::RtspClient*, const int&, const int&, const int&,
                             const std::string&) override {
        call("onVideoStreamConfig");
    }
    void onVideoFrame(const Oblinor::RtspClient*, const uint8_t*, const unsigned int&, const bool&, uint64_t) override {
        call("onVideoFrame");
    }
    void onAudioStreamConfig(const Oblinor::RtspClient*, const int&, const int&, const int&,
                             const std::string&) override {
        call("onAudioStreamConfig");
    }
    void onAudioFrame(const Oblinor::RtspClient*, const uint8_t*, const unsigned int&, uint64_t) override {
        call("onAudioFrame");
    }
    void onConnectError(const Oblinor::RtspClient*, const std::string&) override { call("onConnectError"); }
    void onConnected(const Oblinor::RtspClient*) override {
        connected = true;
        call("onConnected");
    }

    std::atomic<bool> connected{false};
};

class ServerObserver : public Oblinor::RtspServerObserver, public Watched {
public:
    void onStartVideoStream(const Oblinor::RtspServer*) override { call("onStartVideoStream"); }
    void onStopVideoStream(const Oblinor::RtspServer*) override { call("onStopVideoStream"); }
    void onStartAudioStream(const Oblinor::RtspServer*) override { call("onStartAudioStream"); }
    void onStopAudioStream(const Oblinor::RtspServer*) override { call("onStopAudioStream"); }
    void onVideoKeyframeRequest(const Oblinor::RtspServer*) override { call("onVideoKeyframeRequest"); }
    void onVideoBitrateChange(const Oblinor::RtspServer*, const int&) override { call("onVideoBitrateChange"); }
};

// Waits until every task posted so far has run.
void drain(Oblinor::TaskQueue& queue) {
    std::promise<void> done;
    queue.Async([&] { done.set_value(); });
    done.get_future().wait();
}

enum class Event { VideoFrame, Connected, ServerEvent };
enum class Action { RemoveObserver, Stop };

const char* name(Event event) {
    switch (event) {
        case Event::VideoFrame:
            return "client frame";
        case Event::Connected:
            return "client onConnected";
        case Event::ServerEvent:
            return "server event";
    }
    return "?";
}

const char* name(Action action) { return action == Action::RemoveObserver ? "addObserver(nullptr)" : "stop()"; }

TEST(ObserverLifetime, SyntheticCallInFlightIsWaitedFor) {
    const struct {
        Event event;
        Action action;
    } cases[] = {
        {Event::VideoFrame, Action::RemoveObserver},  {Event::VideoFrame, Action::Stop},
        {Event::Connected, Action::RemoveObserver},   {Event::Connected, Action::Stop},
        {Event::ServerEvent, Action::RemoveObserver},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(name(row.action)) + " during a " + name(row.event));
        registry().lateCalls = 0;
        auto queue = std::make_shared<Oblinor::TaskQueue>();
        auto client = std::make_shared<Oblinor::RtspClientImpl>(queue);
        Oblinor::RtspServerImpl server("lo");
        const bool onServer = row.event == Event::ServerEvent;
        auto* observer = onServer ? static_cast<Watched*>(new ServerObserver) : new ClientObserver;
        if (onServer) {
            server.addObserver(static_cast<ServerObserver*>(observer));
        } else {
            client->addObserver(static_cast<ClientObserver*>(observer));
        }
        std::thread source([&] {
            const uint8_t byte = 0;
            Quarnel::IRtspClientSessionObserver& clientSide = *client;
            Quarnel::IRtspServerSessionObserver& serverSide = server;
            switch (row.event) {
                case Event::VideoFrame:
                    clientSide.onVideoFrame(&byte, 1, true, 0);
                    break;
                case Event::Connected:
                    clientSide.onConnected();
                    break;  // delivered by the queue's thread
                case Event::ServerEvent:
                    serverSide.onStartVideoStream();
                    break;
            }
        });
        ASSERT_TRUE(waitFor([&] { return observer->entered.load(); }, milliseconds(5000)));
        if (onServer) {
            server.addObserver(nullptr);
        } else if (row.action == Action::RemoveObserver) {
            client->addObserver(nullptr);
        } else {
            client->stop();
        }
        delete observer;  // the call in flight has ended
        source.join();
        drain(*queue);
        EXPECT_EQ(0, registry().lateCalls.load());
    }
}

TEST(ObserverLifetime, ConnectionEventQueuedBeforeStopIsDropped) {
    registry().lateCalls = 0;
    auto queue = std::make_shared<Oblinor::TaskQueue>();
    auto client = std::make_shared<Oblinor::RtspClientImpl>(queue);
    auto observer = std::make_unique<ClientObserver>();
    client->addObserver(observer.get());
    Quarnel::IRtspClientSessionObserver& side = *client;
    side.onConnected();  // runs on the queue 10 ms from now
    side.onConnectError("Not found");
    EXPECT_EQ(0, client->stop());
    observer.reset();
    drain(*queue);
    EXPECT_EQ(0, registry().lateCalls.load());
}

TEST(ObserverLifetime, RemovedFromItsOwnCallbackGetsNothingMore) {
    auto queue = std::make_shared<Oblinor::TaskQueue>();
    auto client = std::make_shared<Oblinor::RtspClientImpl>(queue);
    Oblinor::RtspServerImpl server("lo");
    ClientObserver clientObserver;
    ServerObserver serverObserver;
    // Neither waits for the callback it is called from.
    clientObserver.inside = [&] { client->addObserver(nullptr); };
    serverObserver.inside = [&] { server.addObserver(nullptr); };
    client->addObserver(&clientObserver);
    server.addObserver(&serverObserver);
    Quarnel::IRtspClientSessionObserver& clientSide = *client;
    Quarnel::IRtspServerSessionObserver& serverSide = server;
    const uint8_t byte = 0;
    for (int i = 0; i < 3; ++i) {
        std::thread([&] {
            clientSide.onVideoFrame(&byte, 1, true, 0);
            serverSide.onVideoKeyframeRequest();
        }).join();
    }
    EXPECT_EQ(1, clientObserver.calls.load());
    EXPECT_EQ(1, serverObserver.calls.load());
}

// A server on loopback with pushed video and a client that plays it.
class Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        server = loopbackEngine()->createRtspServer();
        ASSERT_TRUE(server);
        serve();
        if (HasFatalFailure()) return;
        client = loopbackEngine()->createRtspClient();
        ASSERT_TRUE(client);
    }
    // Starts the server and pushes into it.
    void serve() {
        Oblinor::VideoStreamConfiguration video;
        video.width = 640;
        video.height = 480;
        ASSERT_EQ(0, server->start("lifetime", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
        ASSERT_EQ(0, server->getUrl(url));
        pusher = std::make_unique<Pusher>(
            server.get(), splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"), "H264", 30);
    }
    void TearDown() override {
        if (client) client->stop();
        pusher.reset();
        if (server) server->stop();
    }

    std::shared_ptr<Oblinor::RtspServer> server;
    std::shared_ptr<Oblinor::RtspClient> client;
    std::unique_ptr<Pusher> pusher;
    std::string url;
};

TEST_F(Streaming, ClientObserverMayGoWhenStopOrDestructionReturns) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "client destroyed during a frame" : "stop() during a frame");
        registry().lateCalls = 0;
        if (!client) client = loopbackEngine()->createRtspClient();
        auto* observer = new ClientObserver;
        // A frame once connected: no connection event can be running then,
        // which would keep a destroyed client alive (see RtspClient.h).
        observer->holds = [observer](const std::string& callback) {
            return callback == "onVideoFrame" && observer->connected;
        };
        client->addObserver(observer);
        ASSERT_EQ(0, client->start(url, true));
        ASSERT_TRUE(waitFor([&] { return observer->entered.load(); }, milliseconds(10000)));
        if (destroy) {
            client.reset();
        } else {
            client->stop();
        }
        delete observer;
        std::this_thread::sleep_for(milliseconds(300));  // for anything that would still come
        EXPECT_EQ(0, registry().lateCalls.load());
    }
}

TEST_F(Streaming, ServerObserverMayGoWhenStopOrDestructionReturns) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "server destroyed during an event" : "stop() during an event");
        registry().lateCalls = 0;
        auto* observer = new ServerObserver;
        server->addObserver(observer);
        // The viewer's PLAY raises onStartVideoStream (after key-frame requests).
        ASSERT_EQ(0, client->start(url, true));
        ASSERT_TRUE(waitFor([&] { return observer->entered.load(); }, milliseconds(10000)));
        pusher.reset();  // it pushes into the server by a plain pointer
        if (destroy) {
            server.reset();
        } else {
            server->stop();
        }
        delete observer;
        client->stop();
        std::this_thread::sleep_for(milliseconds(300));  // for anything that would still come
        EXPECT_EQ(0, registry().lateCalls.load());
        if (!destroy) serve();  // for the next row
    }
}

}  // namespace
