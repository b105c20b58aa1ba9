// What the RTSP server can serve: its codec table, the check of a start
// configuration against it, and the launch description (the GStreamer
// pipeline text) of the one shared media that serves a valid configuration.
// Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Quarnel/Session.h"

namespace Quarnel::rtsp {

struct VideoCodec {
    const char* name;
    const char* parse;  // the parser and its output caps, or null
    const char* pay;
    int payloadType;
    const char* caps;   // of the frames the application pushes
};

struct AudioCodec {
    const char* name;
    int depth;
    const char* pay;
    const char* format;  // of the samples the payloader takes
};

// The entry of the table, or null when the codec is not served.
const VideoCodec* findVideoCodec(const std::string& name);
const AudioCodec* findAudioCodec(const std::string& name);

// The session name becomes the URL path: letters, digits and -._~ in
// segments joined by single slashes.
bool validSessionName(const std::string& name);

// Why start must refuse `configuration` ("start refused: ..."), or empty when
// the server can serve it. Looks at the configuration only (not at the
// network interface or the installed elements).
std::string refusalOf(const RtspServerSessionConfiguration& configuration);

// The element factories the media of a valid configuration is made of.
std::vector<std::string> neededElements(const RtspServerSessionConfiguration& configuration);

// The media of a valid configuration: one appsrc per enabled stream ("vsrc",
// "asrc"), video first; payloader n is named payloaderName(n).
struct LaunchDescription {
    std::string text;
    int videoIndex = -1;  // stream index of the video, -1 without
    int audioIndex = -1;
};
LaunchDescription describeLaunch(const RtspServerSessionConfiguration& configuration);
std::string payloaderName(int streamIndex);

// Whether a frame of `codec` (a name of the table) holds a key frame: every
// MJPEG frame does; H.264 and H.265 frames in Annex B are looked through for
// an IDR (H.264 type 5) or IRAP (H.265 types 16 to 21) unit.
bool containsKeyFrame(const char* codec, const uint8_t* data, int size);

}  // namespace Quarnel::rtsp
