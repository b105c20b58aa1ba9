// The control server through the engine's lifecycle: a taken port, repeated
// initialise/release cycles (also releasing at once, before the server
// listens), an engine that is not controlled, the controller factory, and
// when a ControllerObserver that is let go may be destroyed.
#include <future>

#include "ControlFixture.h"

using namespace controltest;

namespace {

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine->addObserver(&logs);
        engine->addControllerObserver(&observer);
    }
    void TearDown() override {
        engine->release();
        engine->addControllerObserver(nullptr);
        engine->addObserver(nullptr);
    }
    EngineConfiguration configuration(int port, bool controlled = true) {
        EngineConfiguration c;
        c.enableBeingControlled = controlled;
        c.enableBeingSearched = false;
        c.enableSearch = false;
        c.networkInterfaceNames = {"lo"};
        c.controlPort = port;
        c.log.logOut = true;
        c.info.name = "control-lifecycle-" + std::to_string(::getpid());
        return c;
    }
    std::vector<std::string> serverLines(const std::string& port) {
        std::vector<std::string> out;
        for (const auto& message : logs.lines.messages(kEngineTag))
            if (message.find(" http server :" + port) != std::string::npos) out.push_back(message);
        return out;
    }

    Engine* engine = Engine::instance();
    testsupport::LogRecordingObserver logs;
    RecordingObserver observer;
};

}  // namespace

TEST_F(LifecycleTest, ATakenPortIsReportedByTheThreeLinesAndServesNothing) {
    // Another process's listener on the port (the engine sets no SO_REUSEPORT,
    // so it cannot share the port and split connections with it).
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    ::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    engine->initialize(configuration(ntohs(address.sin_port)));
    ASSERT_TRUE(logs.lines.waitForText("Stop http server :" + port, std::chrono::seconds(5)));
    EXPECT_EQ(serverLines(port), (std::vector<std::string>{"Init http server :" + port, "Start http server :" + port,
                                                           "Stop http server :" + port}));
    engine->release();
    ::close(other);
}

TEST_F(LifecycleTest, EveryInitializeServesAndEveryReleaseStops) {
    for (int cycle = 0; cycle < 5; ++cycle) {
        logs.lines.clear();  // a port may come up again in a later cycle
        const int port = freePort();
        engine->initialize(configuration(port));
        ASSERT_TRUE(waitUntilListening(port, std::chrono::seconds(5))) << "cycle " << cycle;
        std::shared_ptr<Controller> controller = engine->createController();
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(controller->setRing("127.0.0.1:" + std::to_string(port), true), 0);
        engine->release();
        EXPECT_FALSE(waitUntilListening(port, std::chrono::milliseconds(50))) << "cycle " << cycle;
        const std::string text = std::to_string(port);
        EXPECT_EQ(serverLines(text), (std::vector<std::string>{"Init http server :" + text,
                                                               "Start http server :" + text,
                                                               "Stop http server :" + text}));
        EXPECT_EQ(engine->createController(), nullptr);
    }
}

TEST_F(LifecycleTest, ReleaseRightAfterInitializeDoesNotHang) {
    // Each release comes before the server thread has started listening; it
    // must still stop the server it started, promptly (a hang would be a
    // stop() that reached no listening server, waiting forever).
    using Clock = std::chrono::steady_clock;
    for (int cycle = 0; cycle < 20; ++cycle) {
        logs.lines.clear();  // a port may come up again in a later cycle
        const int port = freePort();
        ASSERT_EQ(engine->initialize(configuration(port)), 0);
        const Clock::time_point before = Clock::now();
        ASSERT_EQ(engine->release(), 0);
        EXPECT_LT(Clock::now() - before, std::chrono::seconds(5)) << "cycle " << cycle;
        const std::string text = std::to_string(port);
        EXPECT_EQ(serverLines(text), (std::vector<std::string>{"Init http server :" + text,
                                                               "Start http server :" + text,
                                                               "Stop http server :" + text}))
            << "cycle " << cycle << ": release returns once the server thread has ended";
        EXPECT_FALSE(waitUntilListening(port, std::chrono::milliseconds(20))) << "cycle " << cycle;
    }
}

TEST_F(LifecycleTest, AnEngineThatIsNotControlledRunsNoServer) {
    const int port = freePort();
    engine->initialize(configuration(port, false));
    EXPECT_FALSE(waitUntilListening(port, std::chrono::milliseconds(100)));
    EXPECT_TRUE(serverLines(std::to_string(port)).empty());
    const std::size_t before = logs.lines.messages(kEngineTag).size();
    EXPECT_NE(engine->createController(), nullptr);
    const auto after = logs.lines.messages(kEngineTag);
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), "createController");
}

// Once addControllerObserver(nullptr) or release() returns, the request that
// was inside the observer has left it, so the observer may be destroyed at
// once. The callback goes on for a while after the call began, so a call
// that did not wait would return while it still runs.
TEST_F(LifecycleTest, AControllerObserverLetGoHasNoCallInProgress) {
    struct Blocking : RecordingObserver {
        int onSetRing(const std::string& a, const bool& ring) override {
            entered.set_value();
            letGo.wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ended = true;
            return RecordingObserver::onSetRing(a, ring);
        }
        std::promise<void> entered;
        std::shared_future<void> letGo;
        std::atomic<bool> ended{false};
    };
    for (const bool byRelease : {false, true}) {
        SCOPED_TRACE(byRelease ? "release()" : "addControllerObserver(nullptr)");
        const int port = freePort();
        engine->initialize(configuration(port));
        ASSERT_TRUE(waitUntilListening(port, std::chrono::seconds(5)));
        const std::string address = "127.0.0.1:" + std::to_string(port);
        std::shared_ptr<Controller> controller = engine->createController();
        auto* blocking = new Blocking;
        std::promise<void> letGo;
        blocking->letGo = letGo.get_future().share();
        std::future<void> entered = blocking->entered.get_future();
        engine->addControllerObserver(blocking);
        std::thread request([&] { controller->setRing(address, true); });
        ASSERT_EQ(entered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        letGo.set_value();
        if (byRelease) {
            engine->release();
        } else {
            engine->addControllerObserver(nullptr);
        }
        EXPECT_TRUE(blocking->ended.load()) << "the callback was still running";
        engine->addControllerObserver(nullptr);
        delete blocking;
        request.join();
        if (!byRelease) {
            EXPECT_EQ(controller->setRing(address, true), -1) << "no observer: answered 400";
            engine->release();
        }
        engine->addControllerObserver(&observer);
    }
}

// A callback that removes its own observer: the removal returns at once (it
// cannot wait for the callback it runs in) and later requests reach nobody.
TEST_F(LifecycleTest, AControllerObserverMayRemoveItselfFromItsCallback) {
    struct SelfRemoving : RecordingObserver {
        int onSetKey(const std::string& a, const int& key) override {
            Engine::instance()->addControllerObserver(nullptr);
            return RecordingObserver::onSetKey(a, key);
        }
    } selfRemoving;
    const int port = freePort();
    engine->initialize(configuration(port));
    ASSERT_TRUE(waitUntilListening(port, std::chrono::seconds(5)));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::shared_ptr<Controller> controller = engine->createController();
    engine->addControllerObserver(&selfRemoving);
    std::future<int> answered = std::async(std::launch::async, [&] { return controller->setKey(address, 7); });
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlock";
    EXPECT_EQ(answered.get(), 0);
    EXPECT_EQ(controller->setRing(address, true), -1) << "no observer: answered 400";
    EXPECT_EQ(selfRemoving.calls(), (std::vector<std::string>{"onSetKey|127.0.0.1|7"}));
    engine->release();
}
