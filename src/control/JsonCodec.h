// The JSON bodies of the control protocol, one writer and one reader per
// object, shared by the server and the controller.
//
// Writers build objects whose members serialise in ascending byte order of
// their names. Readers take a member only when it is present with the expected
// type (integers are cut to their low 32 bits) and otherwise keep the field as
// it was; they report whether any member was taken. Nothing here throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Oblinor/Records.h"

namespace Oblinor::wire {

using Json = nlohmann::json;

// Compact text of `value`. False with `error` set when a text in it is not
// valid UTF-8.
bool serialize(const Json& value, std::string& text, std::string& error);

// Parses `text`; false with the parser's message in `error` when it is not JSON.
// An integer too wide for 64 bits reads as an integer, not as a fraction.
bool parse(std::string_view text, Json& value, std::string& error);

// Typed member reads; false (and `out` untouched) when absent or of another type.
bool readString(const Json& object, const char* name, std::string& out);
bool readBool(const Json& object, const char* name, bool& out);
bool readInt(const Json& object, const char* name, int& out);

Json toJson(const DeviceConfiguration& configuration);
Json toJson(const CameraConfiguration& configuration);
Json toJson(const MicrophoneConfiguration& configuration);
Json toJson(const SpeakerConfiguration& configuration);
Json toJson(const VideoStreamConfiguration& configuration);
Json toJson(const AudioStreamConfiguration& configuration);
// One entry of the RTSP URL list; the stream objects only when enabled.
Json toJson(const RtspServerUrlInfo& info);
// {"rtsp":[...]}
Json rtspUrlListToJson(const std::vector<RtspServerUrlInfo>& urls);

bool fromJson(const Json& object, DeviceConfiguration& configuration);
bool fromJson(const Json& object, CameraConfiguration& configuration);
bool fromJson(const Json& object, MicrophoneConfiguration& configuration);
bool fromJson(const Json& object, SpeakerConfiguration& configuration);
bool fromJson(const Json& object, VideoStreamConfiguration& configuration);
bool fromJson(const Json& object, AudioStreamConfiguration& configuration);
// An entry; "video_stream" and "audio_stream" are read whenever they are objects.
bool fromJson(const Json& object, RtspServerUrlInfo& info);
// Appends the entries of {"rtsp":[...]}; false when there is no "rtsp" array.
bool rtspUrlListFromJson(const Json& object, std::vector<RtspServerUrlInfo>& urls);

// The small one-member objects.
Json channelNoticeToJson(CHANNEL_TYPE channel);             // {"type":n}
Json rtspClientStartToJson(const std::string& address);     // {"rtsp_server_address":s}
Json customerStringToJson(const std::string& data);         // {"data":s}
Json realTimeLogToJson(const std::string& logText);         // {"log":s}

struct LogSink {
    std::string server;
    unsigned short port = 0;
};
Json logSinkToJson(const LogSink& sink);                    // {"port":n,"server":s}
// "server" when a string; "port" only when a non-negative integer, its low 16 bits.
LogSink logSinkFromJson(const Json& object);

}  // namespace Oblinor::wire
