// Our client reads our server over loopback, for each codec and transport:
// every access unit arrives byte-identical, in order, with its key flag; the
// descriptions match the configuration; audio arrives sample-exact; the
// server's observer sees the viewer start and stop.
#include <gtest/gtest.h>

#include "MediaSupport.h"

using namespace mediatest;

namespace {

struct Case {
    const char* name;
    const char* videoCodec;
    const char* videoFile;
    const char* audioCodec;  // nullptr: no audio
    const char* audioFile;
    bool tcp;
};

const Case kCases[] = {
    {"H264_L16_tcp", "H264", "test480.264", "L16", "test.s16be", true},
    {"H264_L16_udp", "H264", "test480.264", "L16", "test.s16be", false},
    {"H265_L24_tcp", "H265", "test480.265", "L24", "test.s24be", true},
    {"H265_udp", "H265", "test480.265", nullptr, nullptr, false},
    {"MJPEG_tcp", "MJPEG", "test480.mjpeg", nullptr, nullptr, true},
    {"MJPEG_L24_udp", "MJPEG", "test480.mjpeg", "L24", "test.s24be", false},
};

class Loopback : public ::testing::TestWithParam<Case> {};

// Whether `received` is a run of the pushed sequence: every unit identical
// (start codes normalised for H.264/H.265), in order, with its key flag. The
// receiver puts the parameter sets of the stream description in front of its
// first frame; that prefix is allowed and must hold parameter sets only. JPEG
// over RTP rebuilds the image headers at the receiver, so MJPEG frames are
// checked for being whole images instead.
bool onlyParameterSets(const std::string& prefix, const std::string& codec) {
    const auto* b = reinterpret_cast<const unsigned char*>(prefix.data());
    for (size_t i = 0; i + 4 < prefix.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) {
            const int type = codec == "H265" ? (b[i + 4] >> 1) & 0x3f : b[i + 4] & 0x1f;
            const bool parameterSet = codec == "H265" ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
            if (!parameterSet) return false;
            i += 3;
        }
    }
    return true;
}

bool checkReceived(const Pusher& pusher, const std::vector<ClientRecorder::Frame>& received,
                   const std::string& codec, std::string& why) {
    if (received.empty()) {
        why = "nothing received";
        return false;
    }
    if (codec == "MJPEG") {
        for (size_t k = 0; k < received.size(); ++k) {
            const std::string& d = received[k].data;
            if (d.size() < 4 || (unsigned char)d[0] != 0xFF || (unsigned char)d[1] != 0xD8 ||
                (unsigned char)d[d.size() - 2] != 0xFF || (unsigned char)d[d.size() - 1] != 0xD9 || !received[k].key) {
                why = "frame " + std::to_string(k) + " is not a whole JPEG key frame";
                return false;
            }
        }
        return true;
    }
    const auto order = pusher.pushedUnits();
    std::vector<std::string> normalized;
    for (const auto& unit : pusher.content()) normalized.push_back(normalizeStartCodes(unit));
    const std::string& first = received[0].data;
    for (size_t p = 0; p + received.size() <= order.size(); ++p) {
        const std::string& unit = normalized[order[p]];
        if (first.size() < unit.size() || first.compare(first.size() - unit.size(), unit.size(), unit) != 0)
            continue;
        if (!onlyParameterSets(first.substr(0, first.size() - unit.size()), codec)) continue;
        size_t k = 1;
        while (k < received.size() && normalized[order[p + k]] == received[k].data &&
               received[k].key == isKeyUnit(pusher.content()[order[p + k]], codec))
            ++k;
        if (k == received.size()) return true;
        why = "frames match pushed units from " + std::to_string(p) + " up to frame " + std::to_string(k) +
              " of " + std::to_string(received.size());
    }
    if (why.empty()) {
        why = "the first frame matches no pushed unit:";
        char hex[8];
        for (size_t q = 0; q < 48 && q < received[0].data.size(); ++q) {
            std::snprintf(hex, sizeof hex, " %02x", (unsigned char)received[0].data[q]);
            why += hex;
        }
        why += " (" + std::to_string(received[0].data.size()) + " bytes); pushed first:";
        const std::string& u = normalized[order.front()];
        for (size_t q = 0; q < 48 && q < u.size(); ++q) {
            std::snprintf(hex, sizeof hex, " %02x", (unsigned char)u[q]);
            why += hex;
        }
        why += " (" + std::to_string(u.size()) + " bytes)";
    }
    return false;
}

TEST_P(Loopback, FramesArriveIdenticalWithDescriptionsAndEvents) {
    const Case& c = GetParam();
    const auto units = splitAccessUnits(readFile(contentDir() + "/" + c.videoFile), c.videoCodec);
    ASSERT_GT(units.size(), 200u);
    std::string audioBytes;
    const int depth = c.audioCodec && std::string(c.audioCodec) == "L24" ? 24 : 16;
    const int chunk = 48000 / 30 * 2 * depth / 8;
    if (c.audioCodec) audioBytes = readFile(contentDir() + "/" + c.audioFile);

    Oblinor::Engine* engine = loopbackEngine();
    auto server = engine->createRtspServer();
    ASSERT_TRUE(server);
    ServerRecorder serverEvents;
    serverEvents.expected = server.get();
    server->addObserver(&serverEvents);
    Oblinor::AudioStreamConfiguration audio;
    audio.codec = c.audioCodec ? c.audioCodec : "L16";
    audio.depth = depth;
    Oblinor::VideoStreamConfiguration video;
    video.width = 640;
    video.height = 480;
    video.codec = c.videoCodec;
    ASSERT_EQ(0, server->start("loop", 0, c.audioCodec != nullptr, audio, true, video));
    std::string url;
    ASSERT_EQ(0, server->getUrl(url));
    ASSERT_EQ(0u, url.rfind("rtsp://127.0.0.1:", 0)) << url;

    // Over TCP the frames carry our timestamps, over UDP the server stamps them.
    Pusher pusher(server.get(), units, c.videoCodec, 30, audioBytes, c.audioCodec ? chunk : 0, c.tcp);
    serverEvents.pusher = &pusher;
    auto client = engine->createRtspClient();
    ASSERT_TRUE(client);
    ClientRecorder frames;
    frames.expected = client.get();
    client->addObserver(&frames);
    const auto started = Clock::now();
    ASSERT_EQ(0, client->start(url, c.tcp));
    EXPECT_TRUE(waitFor([&] { return frames.videoCount() >= 90 && (!c.audioCodec || frames.audioCount() >= 60); },
                        milliseconds(15000)))
        << "video " << frames.videoCount() << " audio " << frames.audioCount() << " error " << frames.firstError();
    EXPECT_TRUE(waitFor([&] { return frames.connected(); }, milliseconds(2000)));
    EXPECT_EQ(1, serverEvents.videoStarts.load());
    EXPECT_EQ(c.audioCodec ? 1 : 0, serverEvents.audioStarts.load());
    EXPECT_GE(serverEvents.keyframeRequests.load(), 1);
    EXPECT_EQ(2, client->getState());
    EXPECT_EQ(0, client->stop());
    EXPECT_TRUE(waitFor([&] { return serverEvents.videoStops.load() == 1; }, milliseconds(5000)));
    EXPECT_EQ(c.audioCodec ? 1 : 0, serverEvents.audioStops.load());
    serverEvents.pusher = nullptr;
    pusher.stop();
    EXPECT_EQ(0, pusher.failures.load());

    std::lock_guard<std::mutex> lock(frames.mutex);
    std::string why;
    EXPECT_TRUE(checkReceived(pusher, frames.video, c.videoCodec, why)) << why;
    EXPECT_TRUE(frames.video.front().key);
    EXPECT_EQ(640, frames.width);
    EXPECT_EQ(480, frames.height);
    EXPECT_EQ(c.videoCodec, frames.videoCodec);
    if (std::string(c.videoCodec) != "MJPEG") {
        EXPECT_EQ(30, frames.frameRate);
    }
    // Timestamps (the server stamps at the push) never fall, and rise by a
    // frame period on average (the spacing of frames pushed while the media
    // still prerolls is the live clock's unit test).
    for (size_t k = 1; k < frames.video.size(); ++k)
        ASSERT_LE(frames.video[k - 1].timestamp, frames.video[k].timestamp) << "frame " << k;
    const double period = double(frames.video.back().timestamp - frames.video.front().timestamp) /
                          double(frames.video.size() - 1);
    // Microseconds, a frame period on average; the pusher's own schedule on a
    // loaded machine moves it, so only the scale is checked.
    EXPECT_NEAR(33333.0, period, 6000.0);
    if (c.audioCodec) {
        EXPECT_EQ(48000, frames.sampleRate);
        EXPECT_EQ(2, frames.channels);
        EXPECT_EQ(depth, frames.depth);
        EXPECT_EQ(c.audioCodec, frames.audioCodec);
        std::string received;
        for (const auto& f : frames.audio) received += f.data;
        const std::string cyclic = audioBytes + audioBytes;
        const size_t at = cyclic.find(received.substr(0, 256));
        ASSERT_NE(std::string::npos, at);
        EXPECT_TRUE(cyclic.compare(at, received.size(), received) == 0) << received.size() << " bytes";
    }
    // Connection events: on the engine's queue thread, not before the session's 10 ms.
    ASSERT_FALSE(frames.events.empty());
    EXPECT_TRUE(frames.events.front().error.empty()) << frames.events.front().error;
    EXPECT_NE(std::this_thread::get_id(), frames.events.front().thread);
    EXPECT_GE(frames.events.front().when - started, milliseconds(10));
    EXPECT_EQ(0, frames.wrongClient);
    EXPECT_EQ(0, serverEvents.wrongServer.load());
    EXPECT_EQ(0, server->stop());
}

INSTANTIATE_TEST_SUITE_P(Codecs, Loopback, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
