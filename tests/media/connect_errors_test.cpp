// Connection failures of our client: a closed port, a wrong path and a server
// that stops mid-stream each end in one onConnectError with its own text (a
// server that never finishes answering: hostile_server_test.cpp), delivered
// on the task queue's thread at least 10 ms after the session reported it.
#include <gtest/gtest.h>

#include "LoopbackSockets.h"
#include "MediaSupport.h"
#include "Quarnel/Logger.h"
#include "engine/TaskQueue.h"
#include "media/RtspClientImpl.h"

using namespace mediatest;

namespace {

// The time at which the session reported its failure (it logs the line just
// before it calls its observer).
class FailureLog {
public:
    FailureLog() {
        Quarnel::ILogger::instance()->setOutputCallback([this](const std::string& line) {
            if (line.find("Quarnel.RtspClientSession") == std::string::npos ||
                line.find("connection failed: ") == std::string::npos)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            times.push_back(Clock::now());
        });
    }
    ~FailureLog() { Quarnel::ILogger::instance()->setOutputCallback(nullptr); }
    std::vector<Clock::time_point> reported() {
        std::lock_guard<std::mutex> lock(mutex);
        return times;
    }

private:
    std::mutex mutex;
    std::vector<Clock::time_point> times;
};

class ConnectErrors : public ::testing::Test {
protected:
    void SetUp() override {
        queue = std::make_shared<Oblinor::TaskQueue>();
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        queue->Async([&] {
            std::lock_guard<std::mutex> lock(m);
            queueThread = std::this_thread::get_id();
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }

    // Starts a client on `url`, waits for its error and checks how it came.
    void expectError(const std::string& url, bool tcp, const std::function<void()>& whilePlaying = nullptr) {
        FailureLog log;
        auto client = std::make_shared<Oblinor::RtspClientImpl>(queue);
        ClientRecorder recorder;
        recorder.expected = client.get();
        client->addObserver(&recorder);
        ASSERT_EQ(0, client->start(url, tcp));
        if (whilePlaying) {
            ASSERT_TRUE(waitFor([&] { return recorder.videoCount() > 10; }, milliseconds(10000)))
                << recorder.firstError();
            whilePlaying();
        }
        ASSERT_TRUE(waitFor([&] { return !recorder.firstError().empty(); }, milliseconds(15000)));
        std::this_thread::sleep_for(milliseconds(200));  // nothing more may follow
        EXPECT_EQ(3, client->getState());
        const auto reported = log.reported();
        std::lock_guard<std::mutex> lock(recorder.mutex);
        int errors = 0;
        for (const auto& event : recorder.events) {
            if (event.error.empty()) continue;
            ++errors;
            EXPECT_EQ(queueThread, event.thread);
            ASSERT_EQ(1u, reported.size());
            EXPECT_GE(event.when - reported[0], milliseconds(10));
            lastError = event.error;
        }
        EXPECT_EQ(1, errors);
        EXPECT_EQ(0, recorder.wrongClient);
        EXPECT_EQ(0, client->stop());
        EXPECT_EQ(0, client->getState());
    }

    std::shared_ptr<Oblinor::TaskQueue> queue;
    std::thread::id queueThread;
    std::string lastError;
};

TEST_F(ConnectErrors, ClosedPort) {
    for (bool tcp : {true, false}) {
        expectError("rtsp://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/none", tcp);
        EXPECT_EQ("Could not open resource for reading and writing.", lastError);
    }
}

struct ServedH264 {
    std::shared_ptr<Oblinor::RtspServer> server = loopbackEngine()->createRtspServer();
    ServerRecorder events;
    std::unique_ptr<Pusher> pusher;
    std::string url;
    ServedH264() {
        server->addObserver(&events);
        Oblinor::VideoStreamConfiguration video;
        video.width = 640;
        video.height = 480;
        EXPECT_EQ(0, server->start("right", 0, false, Oblinor::AudioStreamConfiguration(), true, video));
        server->getUrl(url);
        pusher = std::make_unique<Pusher>(server.get(),
                                          splitAccessUnits(readFile(contentDir() + "/test480.264"), "H264"), "H264",
                                          30);
        events.pusher = pusher.get();
    }
    ~ServedH264() {
        events.pusher = nullptr;
        pusher->stop();
        server->stop();
    }
};

TEST_F(ConnectErrors, WrongPath) {
    ServedH264 served;
    const std::string wrong = served.url.substr(0, served.url.rfind('/')) + "/wrong";
    for (bool tcp : {true, false}) {
        expectError(wrong, tcp);
        EXPECT_EQ("Not found", lastError);
    }
}

TEST_F(ConnectErrors, ServerStopsMidStream) {
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        ServedH264 served;
        expectError(served.url, tcp, [&] {
            served.pusher->stop();
            EXPECT_EQ(0, served.server->stop());
        });
        // Over TCP the server's end of stream arrives; over UDP its closed
        // connection: either way the stream ended (not "nothing listens").
        EXPECT_EQ("The stream ended.", lastError);
    }
}

TEST_F(ConnectErrors, NotAnRtspUrlIsRefusedAtStart) {
    auto client = std::make_shared<Oblinor::RtspClientImpl>(queue);
    for (const char* url : {"", "http://127.0.0.1/x", "rtsp://", "rtsp://127.0.0.1/a b"}) {
        EXPECT_EQ(-1, client->start(url, true)) << url;
        EXPECT_EQ(0, client->getState()) << url;
    }
}

}  // namespace
