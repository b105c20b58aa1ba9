// Many controller operations at once against one server, and a peer that is
// down: every operation returns -1 within the connect time-out with one line.
#include <future>

#include "ControlFixture.h"

using namespace controltest;

namespace {

// GoogleTest takes ownership of the environment. Initialising this constant registers it before
// RUN_ALL_TESTS, which then sets it up ahead of the first test.
const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

class ConcurrencyTest : public ::testing::Test {
protected:
    // The observer is shared by the tests, so calls recorded earlier are dropped and its result is
    // put back to 0. A failed assertion here makes GoogleTest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(EngineEnvironment::ready);
        observer.clear();
        observer.result = 0;
        mark = logMark();
    }
    RecordingObserver& observer = EngineEnvironment::observer;
    const std::string address = EngineEnvironment::address();
    std::size_t mark = 0;
};

}  // namespace

TEST_F(ConcurrencyTest, SixtyFourOperationsInParallel) {
    constexpr int kThreads = 64;
    // Set before the first thread starts, because each thread compares its reply with it.
    observer.customerReply = "pong";
    // One controller per thread for half of them, the shared one for the rest.
    // They live until the end: a controller that goes drops its queued log lines.
    std::vector<std::shared_ptr<Controller>> controllers;
    // Odd indexes get a controller of their own and even ones share the environment's, 32 of each.
    for (int i = 0; i < kThreads; ++i)
        controllers.push_back(i % 2 ? Engine::instance()->createController() : EngineEnvironment::controller);
    // Declared after the controllers, so destroyed before them: a future from std::async waits for
    // its thread, so no thread can outlive the controllers it uses by reference.
    std::vector<std::future<std::vector<int>>> results;
    for (int i = 0; i < kThreads; ++i) {
        // Without std::launch::async a task could be deferred until get() and the operations would
        // run one after another. The index is captured by value because the loop goes on changing
        // it.
        results.push_back(std::async(std::launch::async, [this, i, &controllers] {
            Controller& controller = *controllers[i];
            std::vector<int> out;
            std::string reply;
            CameraConfiguration camera;
            out.push_back(controller.setKey(address, i));
            out.push_back(controller.sendCustomerString(address, "ping " + std::to_string(i), reply));
            // Turned into 0 or -1 so that a wrong reply shows up in the same list as the return
            // codes.
            out.push_back(reply == "pong" ? 0 : -1);
            out.push_back(controller.getCameraConfiguration(address, camera));
            // Real-time lines go through the shared controller's one kept-alive
            // connection (each such connection holds a server worker while it
            // idles), from half of the threads so that its queue (51 pending at
            // most) never drops one.
            if (i < kThreads / 2)
                out.push_back(EngineEnvironment::controller->sendRealTimeLog(address, "log " + std::to_string(i)));
            else
                out.push_back(0);
            return out;
        }));
    }
    // Five zeros mean success, and the position of another value tells which step failed. get()
    // also waits for the thread.
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i].get(), std::vector<int>(5, 0)) << "thread " << i;

    // A real-time log call can return before its line is delivered, so the observer is polled for
    // 3 * 64 + 32 = 224 calls. Running out of time is no failure in itself; the counts below then
    // show what is missing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (observer.calls().size() < 3u * kThreads + kThreads / 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto calls = observer.calls();
    for (int i = 0; i < kThreads; ++i) {
        // Whole strings are compared, so "ping 1" does not match "ping 10". A count of exactly 1
        // catches both lost and repeated calls.
        for (const std::string& expected : {"onSetKey|127.0.0.1|" + std::to_string(i),
                                            "onCustomerString|127.0.0.1|ping " + std::to_string(i)})
            EXPECT_EQ(std::count(calls.begin(), calls.end(), expected), 1) << expected;
        // Threads 0 to 31 sent a line and 32 to 63 did not, so index 31 expects one and index 32
        // none.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "onRealTimeLog|127.0.0.1|log " + std::to_string(i)),
                  i < kThreads / 2 ? 1 : 0);
    }
    // This entry carries no index, so only the total over the threads can be checked.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "onGetCameraConfiguration|127.0.0.1|"), kThreads);
    EXPECT_TRUE(messagesSince(mark, kControllerTag).size() <= static_cast<std::size_t>(kThreads))
        << "only the level-5 success lines";
    // The observer outlives this test, so the reply must not leak into the next one. The checks
    // above are non-fatal and still let this line run.
    observer.customerReply.clear();
}

TEST_F(ConcurrencyTest, APeerThatIsDownFailsEveryOperationFast) {
    const std::string down = "127.0.0.1:" + std::to_string(freePort());
    Controller& c = *EngineEnvironment::controller;
    // The rows below capture these by reference and run one at a time, so they can share them.
    DeviceConfiguration device;
    CameraConfiguration camera;
    MicrophoneConfiguration microphone;
    SpeakerConfiguration speaker;
    std::vector<RtspServerUrlInfo> urls;
    std::string text;
    // A writable array, because mkdtemp() replaces the X characters in place.
    char directory[] = "/tmp/oblinor-down-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    // A real one-byte file, so that a missing source cannot be what makes sendDeviceFile fail.
    const std::string file = std::string(directory) + "/f";
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fputs("x", f); std::fclose(f); }

    // Each name is also part of the expected log line, so it must match the operation's logged
    // name exactly.
    struct {
        const char* name;
        std::function<int()> run;
    } operations[] = {
        {"getDeviceConfiguration", [&] { return c.getDeviceConfiguration(down, device); }},
        {"getDeviceFile", [&] { return c.getDeviceFile(down, "k", "v", directory, text); }},
        {"sendDeviceFile", [&] { return c.sendDeviceFile(down, "k", "v", file, FILE_TYPE{}); }},
        {"setRing", [&] { return c.setRing(down, true); }},
        {"setKey", [&] { return c.setKey(down, 1); }},
        {"sendCustomerString", [&] { return c.sendCustomerString(down, "x", text); }},
        {"setDeviceUpgrade", [&] { return c.setDeviceUpgrade(down, true); }},
        {"sendDeviceUpgradeProgress", [&] { return c.sendDeviceUpgradeProgress(down, 1); }},
        {"getCameraConfiguration", [&] { return c.getCameraConfiguration(down, camera); }},
        {"setCameraConfiguration", [&] { return c.setCameraConfiguration(down, camera); }},
        {"getMicrophoneConfiguration", [&] { return c.getMicrophoneConfiguration(down, microphone); }},
        {"setMicrophoneConfiguration", [&] { return c.setMicrophoneConfiguration(down, microphone); }},
        {"getSpeakerConfiguration", [&] { return c.getSpeakerConfiguration(down, speaker); }},
        {"setSpeakerConfiguration", [&] { return c.setSpeakerConfiguration(down, speaker); }},
        {"noticeChannelJoin", [&] { return c.noticeChannelJoin(down, CHANNEL_TYPE{}); }},
        {"noticeChannelLeave", [&] { return c.noticeChannelLeave(down, CHANNEL_TYPE{}); }},
        {"setRtspServerStart", [&] { return c.setRtspServerStart(down); }},
        {"setRtspServerStop", [&] { return c.setRtspServerStop(down); }},
        {"sendRtspServerStatus", [&] { return c.sendRtspServerStatus(down, 1); }},
        {"setRtspClientStart", [&] { return c.setRtspClientStart(down, "rtsp://127.0.0.1/x"); }},
        {"setRtspClientStop", [&] { return c.setRtspClientStop(down); }},
        {"sendRtspClientStatus", [&] { return c.sendRtspClientStatus(down, 1); }},
        {"getRtspServerUrl", [&] { return c.getRtspServerUrl(down, urls); }},
        {"setLogLevel", [&] { return c.setLogLevel(down, LOG_LEVEL_INFO); }},
        {"setLogUdpSink", [&] { return c.setLogUdpSink(down, "127.0.0.1", 1); }},
    };
    for (const auto& operation : operations) {
        // Taken anew for each row, so that lines of the previous operation are not counted.
        mark = logMark();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(operation.run(), -1) << operation.name;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::milliseconds(5500)) << operation.name << " waits at most the connect time-out";
        auto lines = messagesSince(mark, kControllerTag);
        // The file operations also write their begin and end lines.
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) {
                                       return l.find(" begin ") != std::string::npos ||
                                              l.find(" end ") != std::string::npos;
                                   }),
                    lines.end());
        // Comparing the whole list fails on a missing line, a second line or a different text.
        EXPECT_EQ(lines, std::vector<std::string>{down + " " + operation.name + " error:Connection"})
            << operation.name;
    }
    // Kept out of the table because it returns 0 even with the peer down: the result does not
    // report delivery.
    EXPECT_EQ(c.sendRealTimeLog(down, "lost"), 0);
    std::system(("rm -rf '" + std::string(directory) + "'").c_str());
}
