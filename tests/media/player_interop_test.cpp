// Third-party players read our server: ffprobe reports what was configured,
// ffmpeg decodes a run of pushed frames over TCP and over UDP without an
// error, and the description advertises PLI feedback.
#include <gtest/gtest.h>

#include "MediaSupport.h"

using namespace mediatest;

namespace {

// One row drives every test of the suite: codec, file, audioCodec and audioFile set up the server
// and the pusher, and the probe fields are what ffprobe must print. A video-only row leaves all
// three audio pointers null. Served looks at audioCodec and audioFile separately, so they have to
// be null together.
struct Case {
    const char* name;
    const char* codec;
    const char* file;
    const char* audioCodec;  // nullptr: video only
    const char* audioFile;
    const char* probeVideo;  // ffprobe's codec names
    const char* probeAudio;
};

const Case kCases[] = {
    {"H264_L16", "H264", "test480.264", "L16", "test.s16be", "h264", "pcm_s16be"},
    {"H265_L24", "H265", "test480.265", "L24", "test.s24be", "hevc", "pcm_s24be"},
    {"MJPEG", "MJPEG", "test480.mjpeg", nullptr, nullptr, "mjpeg", nullptr},
};

// A served stream with a pusher that honours key-frame requests.
struct Served {
    // Members are destroyed in reverse order, so the pusher goes before the recorder and the
    // server, whose raw pointers were handed out in the constructor.
    std::shared_ptr<Oblinor::RtspServer> server;
    ServerRecorder events;
    std::unique_ptr<Pusher> pusher;
    std::string url;

    // The checks here are EXPECT because gtest's ASSERT returns from the function, which a
    // constructor does not allow. A failed start is therefore recorded while the test body still
    // runs.
    explicit Served(const Case& c) {
        server = loopbackEngine()->createRtspServer();
        events.expected = server.get();
        server->addObserver(&events);
        Oblinor::AudioStreamConfiguration audio;
        // A video-only row still fills in a valid L16 configuration at 16 bits; the flag passed to
        // start is what turns audio off.
        audio.codec = c.audioCodec ? c.audioCodec : "L16";
        audio.depth = audio.codec == "L24" ? 24 : 16;
        Oblinor::VideoStreamConfiguration video;
        video.width = 640;
        video.height = 480;
        video.codec = c.codec;
        EXPECT_EQ(0, server->start("probe", 0, c.audioCodec != nullptr, audio, true, video));
        EXPECT_EQ(0, server->getUrl(url));
        std::string audioBytes = c.audioFile ? readFile(contentDir() + "/" + c.audioFile) : std::string();
        // The audio chunk belongs to one video frame at 30 per second: 48000 / 30 = 1600 samples
        // on 2 channels. That makes 6400 bytes at 16 bits and 9600 at 24.
        pusher = std::make_unique<Pusher>(server.get(),
                                          splitAccessUnits(readFile(contentDir() + "/" + c.file), c.codec), c.codec,
                                          30, audioBytes, c.audioCodec ? 48000 / 30 * 2 * audio.depth / 8 : 0, true);
        events.pusher = pusher.get();
    }
    // The recorder lets go of the pusher first, then the pusher stops feeding, and only then does
    // the server stop.
    ~Served() {
        events.pusher = nullptr;
        pusher->stop();
        server->stop();
    }
};

// Looks up one key in ffprobe's flat output and strips the quotes: codec_name="h264" gives h264,
// width=640 gives 640. A missing key gives an empty string. The key is found as plain text
// anywhere, so pass the full dotted name.
std::string field(const std::string& flat, const std::string& key) {
    auto at = flat.find(key + "=");
    if (at == std::string::npos) return std::string();
    at += key.size() + 1;
    // On a last line without a newline, end is npos, and substr cuts the oversized length down to
    // the rest of the text.
    auto end = flat.find('\n', at);
    std::string value = flat.substr(at, end - at);
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

class Players : public ::testing::TestWithParam<Case> {};

TEST_P(Players, FfprobeReportsTheConfiguredStreams) {
    const Case& c = GetParam();
    Served served(c);
    auto probe = runCommand("ffprobe -v error -rtsp_transport tcp -show_streams -of flat " + served.url, 30);
    ASSERT_EQ(0, probe.status) << probe.output;
    const std::string& out = probe.output;
    // Streams come in the order of the description: video first.
    EXPECT_EQ(c.probeVideo, field(out, "streams.stream.0.codec_name")) << out;
    EXPECT_EQ("640", field(out, "streams.stream.0.width"));
    EXPECT_EQ("480", field(out, "streams.stream.0.height"));
    if (std::string(c.codec) == "MJPEG") {
        // ffprobe guesses the rate of RTP JPEG from timestamps; the description says it.
        EXPECT_NE(std::string::npos, describe(served.url).find("a=framerate:30"));
    } else {
        // The rate is ffprobe's guess from the first timestamps it reads: under
        // load it may say 30000/1001 for 30 frames a second.
        const std::string rate = field(out, "streams.stream.0.r_frame_rate");
        const auto slash = rate.find('/');
        // Must end the test here: for a missing field the rate is empty, and stod would throw on
        // it.
        ASSERT_NE(std::string::npos, slash) << rate;
        // The rate is a fraction: 30/1 gives 30, and 30000/1001 gives about 29.97, which the
        // tolerance of 0.05 still accepts.
        const double fps = std::stod(rate.substr(0, slash)) / std::stod(rate.substr(slash + 1));
        EXPECT_NEAR(30.0, fps, 0.05) << rate;
    }
    if (c.audioCodec) {
        EXPECT_EQ(c.probeAudio, field(out, "streams.stream.1.codec_name")) << out;
        EXPECT_EQ("48000", field(out, "streams.stream.1.sample_rate"));
        EXPECT_EQ("2", field(out, "streams.stream.1.channels"));
    } else {
        // field returns an empty string for an absent key, so this holds when no second stream was
        // reported.
        EXPECT_EQ("", field(out, "streams.stream.1.codec_name"));
    }
}

TEST_P(Players, FfmpegDecodesPushedFramesOverTcpAndUdp) {
    const Case& c = GetParam();
    Served served(c);
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        const int frames = 90;
        // With -xerror a decoding error also shows in the exit status. The framecrc output has one
        // line per decoded frame, which the loop below counts; 90 frames are three seconds of
        // video.
        auto run = runCommand(std::string("ffmpeg -nostdin -v error -xerror -rtsp_transport ") + transport + " -i " +
                                  served.url + " -map 0:v -frames:v " + std::to_string(frames) +
                                  " -f framecrc -",
                              60);
        ASSERT_EQ(0, run.status) << run.output;
        int decoded = 0;
        std::string errors;
        size_t pos = 0;
        while (pos < run.output.size()) {
            size_t end = run.output.find('\n', pos);
            if (end == std::string::npos) end = run.output.size();
            std::string line = run.output.substr(pos, end - pos);
            // Frame lines start with the stream index, 0 as only video is mapped, and header lines
            // with '#'. Whatever else is printed counts as an error message.
            if (line.rfind("0,", 0) == 0) {
                ++decoded;
            } else if (!line.empty() && line[0] != '#') {
                errors += line + "\n";
            }
            pos = end + 1;
        }
        EXPECT_EQ(frames, decoded);
        EXPECT_EQ("", errors);
    }
    // The two runs follow one another, each as the only viewer, so each starts and stops the video
    // once. The last stop may arrive after ffmpeg has exited, hence the wait.
    EXPECT_EQ(2, served.events.videoStarts.load());
    EXPECT_TRUE(waitFor([&] { return served.events.videoStops.load() == 2; }, milliseconds(5000)));
    EXPECT_EQ(0, served.events.wrongServer.load());
}

// The row's name becomes the end of the test name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, Players, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The description says receivers may ask for key frames with RTCP PLI.
TEST(PlayersDescription, AdvertisesPictureLossFeedback) {
    // The first row must stay H264 with L16, as the codec lines expected below depend on it.
    Served served(kCases[0]);
    const std::string sdp = describe(served.url);
    EXPECT_NE(std::string::npos, sdp.find("RTSP/1.0 200 OK")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("a=rtcp-fb:96 nack pli")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("H264/90000")) << sdp;
    EXPECT_NE(std::string::npos, sdp.find("L16/48000/2")) << sdp;
}

}  // namespace
