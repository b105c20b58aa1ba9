/*
 * Converts between the control protocol's records and JSON text in two stages: parse and serialize
 * go between text and a Json tree, and the toJson and fromJson overloads go between the tree and
 * the structs. Library exceptions are caught at the text stage and come back as false with a
 * message. The typed readers look names up through member, which yields null for an absent name or
 * a non-object, and test the type before fetching the value. No state is kept between calls;
 * results go into the caller's arguments.
 */
#include "control/JsonCodec.h"

#include <cstdint>

namespace Oblinor::wire {

bool serialize(const Json& value, std::string& text, std::string& error) {
    try {
        // dump throws on a string that is not valid UTF-8. That happens before the assignment, so
        // text keeps its earlier content on failure.
        text = value.dump();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

namespace {

// Builds the value as Json::parse does, except for integers too wide for 64
// bits (no fraction, no exponent), which the parser hands over as doubles:
// they become integers with the same sign and low 32 bits, so that readers
// cut them like any other integer.
class WideIntegerDom : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    // Hides the base method rather than overriding it. That is enough because sax_parse is a
    // template on the handler's type and calls this version directly; passing the object on as its
    // base type would lose the special case.
    bool number_float(Json::number_float_t value, const std::string& text) {
        // A point or an exponent marks a real number, so "1e3" stays a double and readInt refuses
        // it.
        if (text.find_first_of(".eE") != std::string::npos) return json_sax_dom_parser::number_float(value, text);
        uint64_t low = 0;  // the magnitude modulo 2^64
        // Unsigned arithmetic wraps modulo 2^64, which leaves the low 32 bits exact however many
        // digits follow: 18446744073709551617 (2^64 + 1) ends as 1.
        for (const char c : text)
            if (c >= '0' && c <= '9') low = low * 10 + static_cast<uint64_t>(c - '0');
        if (text.front() != '-') return number_unsigned(low);
        // A negative number in [-2^32, -1] with the low 32 bits of -magnitude.
        const uint32_t bits = static_cast<uint32_t>(0 - low);
        // For -18446744073709551617, low is 1, bits is 4294967295 and the result is -1. When bits
        // is 0 the result is -4294967296, still negative, so logSinkFromJson can go by the sign of
        // a wide port too.
        return number_integer(static_cast<int64_t>(bits) - (int64_t{1} << 32));
    }
};

}  // namespace

bool parse(std::string_view text, Json& value, std::string& error) {
    try {
        // Built in a local so that a text which fails halfway leaves the caller's value as it was.
        Json parsed;
        WideIntegerDom dom(parsed);
        // The handler is constructed with its default of throwing on a parse error, so a bad text
        // reaches the catch below and the returned bool adds nothing.
        Json::sax_parse(text.begin(), text.end(), &dom);
        value = std::move(parsed);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

namespace {

// The pointer refers into object and is good only while that object lives unchanged. A null result
// covers both an absent name and a value that is not an object, so readers can be handed an array
// or a number without a check of their own.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// The low 32 bits of a JSON integer, signed or unsigned.
int low32(const Json& number) {
    // The two integer kinds are stored differently, so each is fetched as its own type before the
    // bits are cut. 4294967295 comes out as -1 and 4294967297 as 1.
    const uint64_t bits = number.is_number_unsigned() ? number.get<uint64_t>()
                                                      : static_cast<uint64_t>(number.get<int64_t>());
    return static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(bits)));
}

}  // namespace

bool readString(const Json& object, const char* name, std::string& out) {
    const Json* value = member(object, name);
    if (value == nullptr || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

bool readBool(const Json& object, const char* name, bool& out) {
    const Json* value = member(object, name);
    if (value == nullptr || !value->is_boolean()) return false;
    out = value->get<bool>();
    return true;
}

bool readInt(const Json& object, const char* name, int& out) {
    const Json* value = member(object, name);
    // True for signed and unsigned integers alike, but not for 5.0, which is held as a double.
    if (value == nullptr || !value->is_number_integer()) return false;
    out = low32(*value);
    return true;
}

Json toJson(const DeviceConfiguration& c) {
    // The names here are the wire names and must match those in the fromJson overload for the same
    // struct; a mismatch makes the reader skip the member silently.
    return Json{{"type", c.type}, {"version", c.version}, {"mac", c.mac}, {"serial_number", c.serial_number}};
}

Json toJson(const CameraConfiguration& c) {
    return Json{{"width", c.width},
                {"height", c.height},
                {"frame_rate", c.frame_rate},
                {"preset_position", c.preset_position},
                {"white_balance", c.white_balance},
                {"sharpness", c.sharpness},
                {"brightness", c.brightness},
                {"hue", c.hue},
                {"saturation", c.saturation},
                {"codec_type", c.codec_type}};
}

Json toJson(const MicrophoneConfiguration& c) { return Json{{"mute", c.mute}, {"volume", c.volume}}; }

Json toJson(const SpeakerConfiguration& c) {
    return Json{{"mute", c.mute}, {"volume", c.volume}, {"sound_mode", c.sound_mode}};
}

Json toJson(const VideoStreamConfiguration& c) {
    return Json{{"width", c.width}, {"height", c.height}, {"frame_rate", c.frameRate}, {"kbitrate", c.kBitrate},
                {"codec", c.codec}};
}

Json toJson(const AudioStreamConfiguration& c) {
    return Json{{"big_endian", c.bigEndian}, {"sample_rate", c.sampleRate}, {"channel", c.channel},
                {"depth", c.depth}, {"codec", c.codec}};
}

Json toJson(const RtspServerUrlInfo& info) {
    Json entry = Json::object();
    entry["url"] = info.url;
    entry["video_enable"] = info.videoEnable;
    // A disabled stream is left out entirely, so its configuration does not survive a round trip:
    // the reading side keeps whatever its struct already held.
    if (info.videoEnable) entry["video_stream"] = toJson(info.videoConfig);
    entry["audio_enable"] = info.audioEnable;
    if (info.audioEnable) entry["audio_stream"] = toJson(info.audioConfig);
    return entry;
}

Json rtspUrlListToJson(const std::vector<RtspServerUrlInfo>& urls) {
    // Starting from an explicit array makes an empty vector serialise as [] and not null, which
    // rtspUrlListFromJson would refuse.
    Json list = Json::array();
    for (const auto& info : urls) list.push_back(toJson(info));
    return Json{{"rtsp", std::move(list)}};
}

bool fromJson(const Json& o, DeviceConfiguration& c) {
    // Members are read in place over the values already in c, so a body naming some of them is a
    // partial update. The non-short-circuit |= matters in all these overloads: with || the reads
    // would stop after the first member found.
    bool usable = readString(o, "type", c.type);
    usable |= readString(o, "version", c.version);
    usable |= readString(o, "mac", c.mac);
    usable |= readString(o, "serial_number", c.serial_number);
    return usable;
}

bool fromJson(const Json& o, CameraConfiguration& c) {
    bool usable = readInt(o, "width", c.width);
    usable |= readInt(o, "height", c.height);
    usable |= readInt(o, "frame_rate", c.frame_rate);
    usable |= readInt(o, "preset_position", c.preset_position);
    usable |= readInt(o, "white_balance", c.white_balance);
    usable |= readInt(o, "sharpness", c.sharpness);
    usable |= readInt(o, "brightness", c.brightness);
    usable |= readInt(o, "hue", c.hue);
    usable |= readInt(o, "saturation", c.saturation);
    usable |= readString(o, "codec_type", c.codec_type);
    return usable;
}

bool fromJson(const Json& o, MicrophoneConfiguration& c) {
    bool usable = readBool(o, "mute", c.mute);
    usable |= readInt(o, "volume", c.volume);
    return usable;
}

bool fromJson(const Json& o, SpeakerConfiguration& c) {
    bool usable = readBool(o, "mute", c.mute);
    usable |= readInt(o, "volume", c.volume);
    usable |= readInt(o, "sound_mode", c.sound_mode);
    return usable;
}

bool fromJson(const Json& o, VideoStreamConfiguration& c) {
    bool usable = readInt(o, "width", c.width);
    usable |= readInt(o, "height", c.height);
    usable |= readInt(o, "frame_rate", c.frameRate);
    usable |= readInt(o, "kbitrate", c.kBitrate);
    usable |= readString(o, "codec", c.codec);
    return usable;
}

bool fromJson(const Json& o, AudioStreamConfiguration& c) {
    bool usable = readBool(o, "big_endian", c.bigEndian);
    usable |= readInt(o, "sample_rate", c.sampleRate);
    usable |= readInt(o, "channel", c.channel);
    usable |= readInt(o, "depth", c.depth);
    usable |= readString(o, "codec", c.codec);
    return usable;
}

bool fromJson(const Json& o, RtspServerUrlInfo& info) {
    bool usable = readString(o, "url", info.url);
    usable |= readBool(o, "video_enable", info.videoEnable);
    // The stream is read whatever video_enable says. An empty object, or one without a usable
    // member, does not make the entry count as usable.
    if (const Json* video = member(o, "video_stream"); video != nullptr && video->is_object())
        usable |= fromJson(*video, info.videoConfig);
    usable |= readBool(o, "audio_enable", info.audioEnable);
    if (const Json* audio = member(o, "audio_stream"); audio != nullptr && audio->is_object())
        usable |= fromJson(*audio, info.audioConfig);
    return usable;
}

bool rtspUrlListFromJson(const Json& o, std::vector<RtspServerUrlInfo>& urls) {
    const Json* list = member(o, "rtsp");
    if (list == nullptr || !list->is_array()) return false;
    for (const Json& element : *list) {
        RtspServerUrlInfo info;
        // The result is ignored on purpose of keeping positions: an element with nothing usable,
        // even one that is not an object, still adds an entry with default values, so as many
        // entries are appended as the array has elements.
        fromJson(element, info);
        urls.push_back(std::move(info));
    }
    // An empty array is a success too; entries already in urls stay in front.
    return true;
}

Json channelNoticeToJson(CHANNEL_TYPE channel) { return Json{{"type", static_cast<int>(channel)}}; }
Json rtspClientStartToJson(const std::string& address) { return Json{{"rtsp_server_address", address}}; }
Json customerStringToJson(const std::string& data) { return Json{{"data", data}}; }
Json realTimeLogToJson(const std::string& logText) { return Json{{"log", logText}}; }

Json logSinkToJson(const LogSink& sink) {
    return Json{{"server", sink.server}, {"port", static_cast<unsigned>(sink.port)}};
}

LogSink logSinkFromJson(const Json& o) {
    LogSink sink;
    readString(o, "server", sink.server);
    if (const Json* port = member(o, "port"); port != nullptr && port->is_number_integer()) {
        // The unsigned test comes first because a value of 2^63 or more would turn negative when
        // fetched as int64_t. The signed fetch serves integers stored as signed, such as -1, which
        // leaves the port at 0.
        const bool nonNegative = port->is_number_unsigned() || port->get<int64_t>() >= 0;
        // 66050 is 65536 + 514 and gives port 514. A negative int from low32 widens with its low
        // bits intact, so the mask still picks the right 16.
        if (nonNegative) sink.port = static_cast<unsigned short>(static_cast<uint64_t>(low32(*port)) & 0xFFFFu);
    }
    return sink;
}

}  // namespace Oblinor::wire
