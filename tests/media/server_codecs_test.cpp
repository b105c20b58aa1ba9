// What the RTSP server accepts and builds: the refusal of each invalid start
// configuration, the launch description and elements of each valid one, the
// session names, and the key-frame test of each codec. Tables of cases.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rtsp/ServerCodecs.h"

namespace {

using Quarnel::RtspServerSessionConfiguration;
using namespace Quarnel::rtsp;

// Video H264 640x480 at 30, audio L16 48 kHz stereo, port 0, "live".
RtspServerSessionConfiguration base() {
    // The frame rate, the codecs and the audio format are left at the defaults of the structure.
    // The tables below count on them: the row with a negative width expects "at 30 frames per
    // second" in its text.
    RtspServerSessionConfiguration c;
    c.port = 0;
    c.sessionName = "live";
    c.videoEnable = true;
    c.audioEnable = true;
    c.videoConfig.width = 640;
    c.videoConfig.height = 480;
    return c;
}

// Each row edits its own fresh copy of base(), so it states only what differs from a valid
// configuration and does not depend on the rows before it.
struct RefusalCase {
    const char* name;
    std::function<void(RtspServerSessionConfiguration&)> change;
    const char* refusal;  // "" when start may go on
};

// The texts are compared whole, so a change of wording in refusalOf has to be made here too.
// Limits are tested from both sides: port 65535 passes and 65536 does not, 8 channels pass and 9
// do not. Settings of a disabled stream are not checked, and a row with two faults pins down which
// one is reported first.
const RefusalCase kRefusals[] = {
    {"video and audio", [](auto&) {}, ""},
    {"video only", [](auto& c) { c.audioEnable = false; }, ""},
    {"audio only", [](auto& c) { c.videoEnable = false; }, ""},
    {"neither stream", [](auto& c) { c.videoEnable = c.audioEnable = false; },
     "start refused: neither video nor audio is enabled"},
    {"port below range", [](auto& c) { c.port = -1; }, "start refused: port -1 is out of range"},
    {"port above range", [](auto& c) { c.port = 65536; }, "start refused: port 65536 is out of range"},
    {"highest port", [](auto& c) { c.port = 65535; }, ""},
    {"empty session name", [](auto& c) { c.sessionName = ""; },
     "start refused: session name \"\" must be a non-empty path of letters, digits and -._~/"},
    {"session name with a space", [](auto& c) { c.sessionName = "a b"; },
     "start refused: session name \"a b\" must be a non-empty path of letters, digits and -._~/"},
    {"unknown video codec", [](auto& c) { c.videoConfig.codec = "VP8"; },
     "start refused: video codec \"VP8\" is not supported (H264, H265, MJPEG)"},
    {"unknown video codec of disabled video", [](auto& c) { c.videoEnable = false; c.videoConfig.codec = "VP8"; }, ""},
    {"zero frame rate", [](auto& c) { c.videoConfig.frameRate = 0; },
     "start refused: video 640x480 at 0 frames per second is not a valid size and rate"},
    {"negative width", [](auto& c) { c.videoConfig.width = -2; },
     "start refused: video -2x480 at 30 frames per second is not a valid size and rate"},
    {"zero height", [](auto& c) { c.videoConfig.height = 0; },
     "start refused: video 640x0 at 30 frames per second is not a valid size and rate"},
    {"unknown audio codec", [](auto& c) { c.audioConfig.codec = "opus"; },
     "start refused: audio codec \"opus\" is not supported (L16, L24)"},
    {"L16 with 24-bit samples", [](auto& c) { c.audioConfig.depth = 24; },
     "start refused: audio codec L16 carries 16-bit samples, not 24"},
    {"L24 with 24-bit samples", [](auto& c) { c.audioConfig.codec = "L24"; c.audioConfig.depth = 24; }, ""},
    {"zero sample rate", [](auto& c) { c.audioConfig.sampleRate = 0; },
     "start refused: audio at 0 Hz with 2 channels is not valid"},
    {"nine channels", [](auto& c) { c.audioConfig.channel = 9; },
     "start refused: audio at 48000 Hz with 9 channels is not valid"},
    {"eight channels", [](auto& c) { c.audioConfig.channel = 8; }, ""},
    {"port checked before the name", [](auto& c) { c.port = 70000; c.sessionName = ""; },
     "start refused: port 70000 is out of range"},
    {"video checked before audio", [](auto& c) { c.videoConfig.codec = "VP8"; c.audioConfig.codec = "opus"; },
     "start refused: video codec \"VP8\" is not supported (H264, H265, MJPEG)"},
};

TEST(ServerCodecs, RefusesWhatItCannotServe) {
    for (const auto& row : kRefusals) {
        SCOPED_TRACE(row.name);
        RtspServerSessionConfiguration c = base();
        row.change(c);
        EXPECT_EQ(row.refusal, refusalOf(c));
    }
}

// The codec of a disabled stream is still filled in, and must leave no trace in the text or the
// elements.
struct LaunchCase {
    const char* name;
    bool video;
    const char* videoCodec;
    bool audio;
    const char* audioCodec;
    const char* text;
    // The index is the N of the stream's payN in the text, or -1 when the stream is off. Audio is
    // 1 behind video but 0 when alone, while its payload type stays 97 in both cases.
    int videoIndex;
    int audioIndex;
    // Element names in order of first use, each listed once: appsrc appears a single time even
    // where the text has two. The caps filters, such as video/x-h264, are not elements and are
    // left out.
    std::vector<std::string> elements;
};

// The parsed format differs by codec: H264 is passed on as avc, H265 as hvc1, and MJPEG has no
// caps filter. MJPEG also uses payload type 26, the fixed RTP number for JPEG, where the others
// take 96 from the dynamic range.
const LaunchCase kLaunches[] = {
    {"H264 and L16", true, "H264", true, "L16",
     "( appsrc name=vsrc ! h264parse config-interval=-1 ! video/x-h264,stream-format=avc,alignment=au ! "
     "rtph264pay name=pay0 pt=96 appsrc name=asrc ! rtpL16pay name=pay1 pt=97 )",
     0, 1, {"appsrc", "h264parse", "rtph264pay", "rtpL16pay"}},
    {"H265 alone", true, "H265", false, "L16",
     "( appsrc name=vsrc ! h265parse config-interval=-1 ! video/x-h265,stream-format=hvc1,alignment=au ! "
     "rtph265pay name=pay0 pt=96 )",
     0, -1, {"appsrc", "h265parse", "rtph265pay"}},
    {"MJPEG and L24", true, "MJPEG", true, "L24",
     "( appsrc name=vsrc ! jpegparse ! rtpjpegpay name=pay0 pt=26 appsrc name=asrc ! rtpL24pay name=pay1 pt=97 )",
     0, 1, {"appsrc", "jpegparse", "rtpjpegpay", "rtpL24pay"}},
    {"L24 alone", false, "H264", true, "L24", "( appsrc name=asrc ! rtpL24pay name=pay0 pt=97 )", -1, 0,
     {"appsrc", "rtpL24pay"}},
};

TEST(ServerCodecs, DescribesTheMediaOfAValidConfiguration) {
    for (const auto& row : kLaunches) {
        SCOPED_TRACE(row.name);
        RtspServerSessionConfiguration c = base();
        c.videoEnable = row.video;
        c.videoConfig.codec = row.videoCodec;
        c.audioEnable = row.audio;
        c.audioConfig.codec = row.audioCodec;
        // The depth has to follow the codec, because a mismatch such as L16 with 24 bits is
        // refused. The std::string makes this a comparison of text and not of pointers.
        c.audioConfig.depth = row.audioCodec == std::string("L24") ? 24 : 16;
        // A refused row ends the test here, since the launch description is only meaningful for a
        // configuration that start would accept.
        ASSERT_EQ("", refusalOf(c));
        const LaunchDescription launch = describeLaunch(c);
        EXPECT_EQ(row.text, launch.text);
        EXPECT_EQ(row.videoIndex, launch.videoIndex);
        EXPECT_EQ(row.audioIndex, launch.audioIndex);
        EXPECT_EQ(row.elements, neededElements(c));
    }
    // The same naming as in the launch texts, where audio behind video has index 1 and is called
    // pay1.
    EXPECT_EQ("pay1", payloaderName(1));
}

TEST(ServerCodecs, SessionNamesArePlainUrlPaths) {
    // A valid name is one or more non-empty parts joined by single slashes, so a slash at either
    // end or a double one fails. Percent escapes are not decoded: "a%20b" fails on the percent
    // sign itself. The bytes \xc3\xa9 are one accented letter in UTF-8, which shows that only
    // ASCII letters count.
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"live", true},      {"a/b/c", true},  {"A-z_0.9~", true}, {"", false},      {"/live", false},
        {"live/", false},    {"a//b", false},  {"a b", false},     {"caf\xc3\xa9", false}, {"a?b", false},
        {"a%20b", false},    {"a#b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.valid, validSessionName(c.name)) << '"' << c.name << '"';
}

TEST(ServerCodecs, FindsKeyFramesOfEachCodec) {
    // The byte after a start code, of three or four bytes, holds the unit type. H264 keeps it in
    // the low five bits: 0x65 gives 5, an IDR slice, and 0x41 gives 1, an ordinary one. H265 keeps
    // it one bit higher, hence the shifts in the rows; there 0x65 reads as type 50, which is no
    // key frame. Parameter sets alone do not make a key frame, so the scan has to go on past them.
    const struct {
        const char* name;
        const char* codec;
        std::vector<uint8_t> bytes;
        bool key;
    } cases[] = {
        {"H264 IDR", "H264", {0, 0, 0, 1, 0x65, 0x88}, true},
        {"H264 IDR after SPS and PPS", "H264", {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3}, true},
        {"H264 non-IDR slice", "H264", {0, 0, 0, 1, 0x41, 0x9a}, false},
        {"H264 IDR type without a start code", "H264", {0x65, 0x65, 0x65, 0x65}, false},
        {"H264 start code at the very end", "H264", {0x41, 0, 0, 1}, false},
        {"H265 IDR_W_RADL", "H265", {0, 0, 0, 1, 19 << 1, 1}, true},
        {"H265 CRA", "H265", {0, 0, 1, 21 << 1, 1}, true},
        {"H265 BLA_W_LP", "H265", {0, 0, 1, 16 << 1, 1}, true},
        {"H265 trailing picture", "H265", {0, 0, 0, 1, 1 << 1, 1}, false},
        {"H265 VPS only", "H265", {0, 0, 0, 1, 32 << 1, 1}, false},
        {"H265 reads an H264 IDR header as no key", "H265", {0, 0, 1, 0x65, 0}, false},
        {"MJPEG, any frame", "MJPEG", {0xff, 0xd8}, true},
        {"empty H264", "H264", {}, false},
    };
    // Two rows guard the ends of the buffer: a start code with no byte after it must not be read
    // past, and the empty vector passes size 0 with a pointer that may be null.
    for (const auto& c : cases)
        EXPECT_EQ(c.key, containsKeyFrame(c.codec, c.bytes.data(), static_cast<int>(c.bytes.size()))) << c.name;
}

TEST(ServerCodecs, TableNamesTheServedCodecs) {
    for (const char* name : {"H264", "H265", "MJPEG"}) {
        // Ends the test on a missing entry, because the next line reads through the pointer.
        ASSERT_NE(nullptr, findVideoCodec(name)) << name;
        EXPECT_STREQ(name, findVideoCodec(name)->name);
    }
    for (const char* name : {"L16", "L24"}) {
        ASSERT_NE(nullptr, findAudioCodec(name)) << name;
        EXPECT_STREQ(name, findAudioCodec(name)->name);
    }
    // Names are matched with their case, so "h264" is unknown, and an unknown name gives a null
    // pointer.
    EXPECT_EQ(nullptr, findVideoCodec("h264"));
    EXPECT_EQ(nullptr, findAudioCodec("L8"));
    // Both entries are known to exist here, as the loop above would have ended the test otherwise.
    // These depths are the sample sizes that the refusal rows for L16 and L24 expect.
    EXPECT_EQ(16, findAudioCodec("L16")->depth);
    EXPECT_EQ(24, findAudioCodec("L24")->depth);
}

}  // namespace
