// Fault: the RTSP server's own process (the `oblinor stream` tool) is killed
// with SIGKILL while our client plays it, over TCP and over UDP. The client
// reports onConnectError with the "ended" text (through the engine's task queue), and
// the engine goes on: a new client plays a new server afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "MediaSupport.h"
#include "RawRtsp.h"

using namespace mediatest;

namespace {

// `oblinor stream` in a child process; reads the URL from its first line.
class StreamProcess {
public:
    explicit StreamProcess(const std::string& name) {
        int out[2];
        if (pipe(out) != 0) return;
        // Built before fork: the child of a threaded process only execs.
        const std::string video = contentDir() + "/test480.264";
        pid = fork();
        if (pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(OBLINOR_TOOL, OBLINOR_TOOL, "stream", "--video", video.c_str(), "--port", "0", "--interface", "lo",
                  "--name", name.c_str(), "--seconds", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // The first line: "streaming rtsp://...  video ...". Bounded by 10 s.
        timeval timeout{10, 0};
        fd_set set;
        std::string line;
        while (line.find('\n') == std::string::npos) {
            FD_ZERO(&set);
            FD_SET(out[0], &set);
            if (select(out[0] + 1, &set, nullptr, nullptr, &timeout) <= 0) break;
            char buffer[256];
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, static_cast<size_t>(got));
        }
        output = out[0];
        const auto at = line.find("rtsp://");
        if (at != std::string::npos) url = line.substr(at, line.find_first_of(" \n", at) - at);
    }
    ~StreamProcess() {
        kill(SIGKILL);
        if (output >= 0) close(output);
    }
    void kill(int signal) {
        if (pid <= 0) return;
        ::kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }
    std::string url;

private:
    pid_t pid = -1;
    int output = -1;
};

TEST(ServerKilled, ClientReportsTheErrorAndTheEngineGoesOn) {
    Oblinor::Engine* engine = loopbackEngine();
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        StreamProcess served(tcp ? "killed-tcp" : "killed-udp");
        ASSERT_EQ(0u, served.url.rfind("rtsp://127.0.0.1:", 0)) << served.url;
        auto client = engine->createRtspClient();
        ClientRecorder frames;
        frames.keepVideo = false;
        frames.expected = client.get();
        client->addObserver(&frames);
        ASSERT_EQ(0, client->start(served.url, tcp));
        ASSERT_TRUE(waitFor([&] { return frames.videoCount() >= 15; }, milliseconds(10000))) << frames.firstError();
        const auto killedAt = Clock::now();
        served.kill(SIGKILL);
        // Over TCP the reset shows at once; over UDP the client notices the
        // silence after its time-out (5 s).
        ASSERT_TRUE(waitFor([&] { return !frames.firstError().empty(); }, milliseconds(15000)))
            << "no onConnectError after the server was killed";
        const double seconds = std::chrono::duration<double>(Clock::now() - killedAt).count();
        std::printf("%s: onConnectError \"%s\" %.2f s after SIGKILL\n", tcp ? "tcp" : "udp",
                    frames.firstError().c_str(), seconds);
        // A killed server is one that ended the stream, not one where nothing
        // listens (its port is closed by now, and the client must not say so).
        EXPECT_EQ("The stream ended.", frames.firstError());
        std::this_thread::sleep_for(milliseconds(200));
        {
            std::lock_guard<std::mutex> lock(frames.mutex);
            int errors = 0;
            for (const auto& event : frames.events) errors += !event.error.empty();
            EXPECT_EQ(1, errors);
            EXPECT_EQ(0, frames.wrongClient);
        }
        EXPECT_EQ(0, client->stop());

        // The engine goes on: a new server, a new client, frames again.
        StreamProcess again("again");
        ASSERT_FALSE(again.url.empty());
        auto next = engine->createRtspClient();
        ClientRecorder more;
        more.keepVideo = false;
        next->addObserver(&more);
        ASSERT_EQ(0, next->start(again.url, tcp));
        EXPECT_TRUE(waitFor([&] { return more.videoCount() >= 10; }, milliseconds(10000))) << more.firstError();
        EXPECT_TRUE(more.firstError().empty()) << more.firstError();
        EXPECT_EQ(0, next->stop());
    }
}

}  // namespace
