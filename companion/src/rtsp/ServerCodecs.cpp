// The server's codec table, configuration check and launch description.
#include "rtsp/ServerCodecs.h"

#include <cstring>

#include "CompanionLog.h"

namespace Quarnel::rtsp {

namespace {

// The parser puts the parameter sets in front of every key frame that lacks
// them (and only those). It hands the payloader length-prefixed units: as
// Annex B output it would add an access unit delimiter to every frame.
const VideoCodec kVideoCodecs[] = {
    {"H264", "h264parse config-interval=-1 ! video/x-h264,stream-format=avc,alignment=au", "rtph264pay", 96,
     "video/x-h264,stream-format=byte-stream,alignment=au"},
    {"H265", "h265parse config-interval=-1 ! video/x-h265,stream-format=hvc1,alignment=au", "rtph265pay", 96,
     "video/x-h265,stream-format=byte-stream,alignment=au"},
    {"MJPEG", "jpegparse", "rtpjpegpay", 26, "image/jpeg"},
};

// Raw samples go straight to the payloader, so there is no parser here. refusalOf insists that a
// configuration's depth equals the entry's, so the codec name alone fixes the sample width and the
// big-endian format.
const AudioCodec kAudioCodecs[] = {
    {"L16", 16, "rtpL16pay", "S16BE"},
    {"L24", 24, "rtpL24pay", "S24BE"},
};

// Differs from the 96 of H264 and H265, so the two streams of one media do not share a payload
// type.
constexpr int kAudioPayloadType = 97;

// Cuts a launch fragment down to its element name: "h264parse config-interval=-1 ! ..." gives
// "h264parse", and "jpegparse", which has no space, comes back whole.
std::string firstWord(const char* text) {
    const char* end = std::strchr(text, ' ');
    return end ? std::string(text, end) : std::string(text);
}

}  // namespace

// The match is exact and case-sensitive, so "h264" is not found. The pointer leads into the static
// table and stays valid for the life of the program.
const VideoCodec* findVideoCodec(const std::string& name) {
    for (const auto& codec : kVideoCodecs)
        if (name == codec.name) return &codec;
    return nullptr;
}

const AudioCodec* findAudioCodec(const std::string& name) {
    for (const auto& codec : kAudioCodecs)
        if (name == codec.name) return &codec;
    return nullptr;
}

// Characters that need no escaping in a URL path, so that what getUrl
// reports is what a peer must send.
bool validSessionName(const std::string& name) {
    // The empty test must come first, because front() and back() are undefined on an empty string.
    if (name.empty() || name.front() == '/' || name.back() == '/') return false;
    for (char c : name) {
        // Spelled-out ranges keep the answer independent of the locale, which isalnum would not.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.' || c == '~' || c == '/';
        if (!ok) return false;
    }
    // Empty segments are refused too: "live/cam" passes, "live//cam" does not.
    return name.find("//") == std::string::npos;
}

// The first failed check decides the message, and a stream's settings are looked at only when that
// stream is enabled. Port 0 passes the range check.
std::string refusalOf(const RtspServerSessionConfiguration& given) {
    if (!given.videoEnable && !given.audioEnable) return "start refused: neither video nor audio is enabled";
    if (given.port < 0 || given.port > 65535) return logMessage("start refused: port ", given.port, " is out of range");
    if (!validSessionName(given.sessionName)) {
        return logMessage("start refused: session name \"", given.sessionName,
                          "\" must be a non-empty path of letters, digits and -._~/");
    }
    if (given.videoEnable) {
        const auto& v = given.videoConfig;
        // neededElements and describeLaunch use the result of this lookup without testing it for
        // null, so a configuration must pass here before it reaches them.
        if (findVideoCodec(v.codec) == nullptr)
            return logMessage("start refused: video codec \"", v.codec, "\" is not supported (H264, H265, MJPEG)");
        if (v.frameRate <= 0 || v.width <= 0 || v.height <= 0) {
            return logMessage("start refused: video ", v.width, "x", v.height, " at ", v.frameRate,
                              " frames per second is not a valid size and rate");
        }
    }
    if (given.audioEnable) {
        const auto& a = given.audioConfig;
        const AudioCodec* audio = findAudioCodec(a.codec);
        if (audio == nullptr)
            return logMessage("start refused: audio codec \"", a.codec, "\" is not supported (L16, L24)");
        // For example, L16 with a depth of 24 is refused, since its table entry says 16.
        if (a.depth != audio->depth) {
            return logMessage("start refused: audio codec ", audio->name, " carries ", audio->depth,
                              "-bit samples, not ", a.depth);
        }
        if (a.sampleRate <= 0 || a.channel <= 0 || a.channel > 8) {
            return logMessage("start refused: audio at ", a.sampleRate, " Hz with ", a.channel,
                              " channels is not valid");
        }
    }
    return std::string();
}

std::vector<std::string> neededElements(const RtspServerSessionConfiguration& given) {
    std::vector<std::string> elements{"appsrc"};
    if (given.videoEnable) {
        const VideoCodec* video = findVideoCodec(given.videoConfig.codec);
        // The parser is optional in the table; without one the frames go directly from the appsrc
        // to the payloader.
        if (video->parse) elements.push_back(firstWord(video->parse));
        elements.push_back(firstWord(video->pay));
    }
    if (given.audioEnable) elements.push_back(findAudioCodec(given.audioConfig.codec)->pay);
    return elements;
}

// gst-rtsp-server finds the streams of a media by payloaders named pay0, pay1 and so on, so the
// numbers must start at 0 and leave no gap.
std::string payloaderName(int streamIndex) { return "pay" + std::to_string(streamIndex); }

// The index advances only for enabled streams: with both, video is 0 and audio 1; with audio
// alone, audio is 0 and videoIndex stays -1. The parentheses make the text a bin, which the media
// factory expects.
LaunchDescription describeLaunch(const RtspServerSessionConfiguration& given) {
    LaunchDescription launch;
    launch.text = "(";
    int index = 0;
    if (given.videoEnable) {
        const VideoCodec* video = findVideoCodec(given.videoConfig.codec);
        launch.videoIndex = index;
        launch.text += std::string(" appsrc name=vsrc ! ") + (video->parse ? std::string(video->parse) + " ! " : "") +
                       video->pay + " name=" + payloaderName(index++) + " pt=" + std::to_string(video->payloadType);
    }
    if (given.audioEnable) {
        const AudioCodec* audio = findAudioCodec(given.audioConfig.codec);
        launch.audioIndex = index;
        launch.text += std::string(" appsrc name=asrc ! ") + audio->pay + " name=" + payloaderName(index++) +
                       " pt=" + std::to_string(kAudioPayloadType);
    }
    launch.text += " )";
    return launch;
}

// Searches for the three-byte start code 00 00 01; the four-byte form 00 00 00 01 matches one byte
// later. Frames with length-prefixed units are not understood. A size below 4 gives false, except
// for MJPEG, which is answered before the data is looked at.
bool containsKeyFrame(const char* codec, const uint8_t* data, int size) {
    if (std::strcmp(codec, "MJPEG") == 0) return true;
    const bool h265 = std::strcmp(codec, "H265") == 0;
    // The bound keeps the header byte at i + 3 inside the frame, so a start code at the very end
    // is ignored.
    for (int i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const uint8_t header = data[i + 3];
        if (h265) {
            // H.265 keeps the unit type in the six bits below the top one: header 0x26 gives 19,
            // which is in the range.
            const int type = (header >> 1) & 0x3f;
            if (type >= 16 && type <= 21) return true;
        } else if ((header & 0x1f) == 5) {
            return true;
        }
        // Together with the loop's own step this lands on the header byte, so the start code is
        // not scanned again.
        i += 2;
    }
    return false;
}

}  // namespace Quarnel::rtsp
