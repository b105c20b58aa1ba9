// Our client reads a third-party server: the npm package rtsp-streaming-server
// (installed into the build tree), fed by ffmpeg publishing the test content
// with ANNOUNCE/RECORD. Descriptions and frames must arrive.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>

#include <fcntl.h>

#include <random>

#include "LoopbackSockets.h"
#include "MediaSupport.h"

// Chains three parties on loopback: a Node server in one child process, ffmpeg publishing to it
// from a second, and our own client playing the same path from the server's other port. Child
// starts a process with its output in a log file and ends it when it goes out of scope; those logs
// serve both as the ready signal and as the text of failure messages. The test waits for the
// server, starts the publisher, retries the client until frames flow, then compares what arrived
// with the source file.
extern char** environ;

using namespace mediatest;

namespace {

// A child process started by this test and ended by it (by its pid).
class Child {
public:
    // The argument pointers refer to the caller's strings, which outlive the spawn call. If the
    // spawn fails, pid is -1, and both running() and the destructor treat that as no child.
    Child(const std::vector<std::string>& argv, const std::string& output) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Runs after descriptor 1 has been opened on the log, so stderr follows stdout into the
        // same file; in the other order stderr would stay on the parent's.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        // Up to 100 polls of 20 ms give the child about 2 s to obey SIGTERM. After that comes
        // SIGKILL, and the blocking waitpid collects the process so that no zombie remains.
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
    pid_t pid = -1;
};

TEST(ThirdPartyServer, OurClientReadsWhatFfmpegPublishes) {
    const std::string npm = MEDIA_NPM_DIR;
    if (readFile(npm + "/node_modules/rtsp-streaming-server/package.json").empty())
        GTEST_SKIP() << "rtsp-streaming-server is not installed in " << npm;
    const std::string dir = contentDir();
    const int publishPort = testsupport::freePort();
    int playPort = testsupport::freePort();
    while (playPort == publishPort) playPort = testsupport::freePort();
    std::mt19937 random(static_cast<unsigned>(getpid()));
    // Gives an even port from 30000 to 49998, as RTP conventionally takes the even port and RTCP
    // the odd one above it: a remainder of 1234 yields 32468. Seeding with the pid makes runs side
    // by side likely to differ.
    const int rtpStart = 30000 + 2 * static_cast<int>(random() % 10000);
    const std::string logs = std::string(MEDIA_BINARY_DIR) + "/thirdparty-" + std::to_string(getpid());

    // Declared before the publisher and therefore destroyed after it, so ffmpeg is ended while its
    // server still exists.
    Child server({"node", npm + "/serve.js", std::to_string(publishPort), std::to_string(playPort),
                  std::to_string(rtpStart)},
                 logs + "-server.log");
    ASSERT_TRUE(waitFor([&] { return readFile(logs + "-server.log").find("ready") != std::string::npos; },
                        milliseconds(10000)))
        << readFile(logs + "-server.log");

    const std::string path = "/interop" + std::to_string(getpid());
    // -re paces the reading at the content's own rate and -stream_loop -1 repeats it, so the
    // stream outlasts the file. -c copy keeps the encoded bytes unchanged, which the comparison at
    // the end depends on.
    Child publisher({"ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-f", "h264", "-framerate", "30",
                     "-i", dir + "/test480.264", "-re", "-stream_loop", "-1", "-f", "s16be", "-ar", "48000", "-ac",
                     "2", "-i", dir + "/test.s16be", "-map", "0:v", "-map", "1:a", "-c", "copy", "-t", "60", "-f",
                     "rtsp", "-rtsp_transport", "udp", "rtsp://127.0.0.1:" + std::to_string(publishPort) + path},
                    logs + "-ffmpeg.log");
    ASSERT_TRUE(publisher.running());

    auto client = loopbackEngine()->createRtspClient();
    ClientRecorder frames;
    frames.expected = client.get();
    client->addObserver(&frames);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(playPort) + path;
    // The publisher needs a moment to announce; retry while the mount is unknown.
    bool playing = false;
    for (int attempt = 0; attempt < 20 && !playing; ++attempt) {
        // Must return 0 even while the path is still unknown to the server; that failure arrives
        // later as an error in the recorder.
        ASSERT_EQ(0, client->start(url, false));
        waitFor([&] { return (frames.videoCount() >= 30 && frames.audioCount() >= 10) || !frames.firstError().empty(); },
                milliseconds(10000));
        playing = frames.firstError().empty() && frames.videoCount() >= 30;
        if (!playing) {
            client->stop();
            std::this_thread::sleep_for(milliseconds(200));
            // The recorder is emptied under its lock and after stop(), so that the next attempt
            // counts its own frames.
            std::lock_guard<std::mutex> lock(frames.mutex);
            frames.video.clear();
            frames.audio.clear();
            frames.events.clear();
        }
    }
    EXPECT_TRUE(playing) << frames.firstError() << "\n" << readFile(logs + "-ffmpeg.log");
    client->stop();

    std::lock_guard<std::mutex> lock(frames.mutex);
    EXPECT_EQ(640, frames.width);
    EXPECT_EQ(480, frames.height);
    EXPECT_EQ("H264", frames.videoCodec);
    EXPECT_EQ(48000, frames.sampleRate);
    EXPECT_EQ(2, frames.channels);
    EXPECT_EQ(16, frames.depth);
    EXPECT_EQ("L16", frames.audioCodec);
    // Fatal, because front() and the size() - 1 below both need at least one frame.
    ASSERT_FALSE(frames.video.empty());
    EXPECT_TRUE(frames.video.front().key);
    // ffmpeg copies the access units: each received one (past the first, which
    // carries the description's parameter sets) is one of the file's.
    std::vector<std::string> units;
    for (const auto& unit : splitAccessUnits(readFile(dir + "/test480.264"), "H264"))
        units.push_back(normalizeStartCodes(unit));
    size_t matched = 0;
    for (size_t k = 1; k < frames.video.size(); ++k)
        for (const auto& unit : units)
            if (unit == frames.video[k].data) {
                // The break counts a received frame once even if the file holds equal units. With
                // 31 frames, the 30 after the first must all match.
                ++matched;
                break;
            }
    EXPECT_EQ(frames.video.size() - 1, matched);
    EXPECT_EQ(0, frames.wrongClient);
    std::remove((logs + "-server.log").c_str());
    std::remove((logs + "-ffmpeg.log").c_str());
}

}  // namespace
