/*
 * Converts configuration records to and from JSON through one member table per record type, so
 * that writing, reading and the list of known names in decode's errors come from the same place. A
 * profile file is parsed and each part handed to the fromJson overload of its record. Settings
 * from the command line work on the JSON form instead: the value already there decides which names
 * exist and which type a new value must have. Reading and setting both work in place and stop at
 * the first error, so changes made before it remain.
 */
#include "Profile.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "Args.h"
#include "Output.h"

namespace oblinor {

using nlohmann::json;

// One table per record: member name and pointer to the field, in wire order.
namespace {

// One row of a record's table. The helpers below set exactly one of the three member pointers and
// leave the others null, and encode and decode pick the type of the field by which one is set.
template <typename Record>
struct Member {
    const char* name;
    int Record::*integer = nullptr;
    bool Record::*boolean = nullptr;
    std::string Record::*text = nullptr;
};

template <typename Record>
Member<Record> integerMember(const char* name, int Record::*field) {
    Member<Record> m{name};
    m.integer = field;
    return m;
}
template <typename Record>
Member<Record> boolMember(const char* name, bool Record::*field) {
    Member<Record> m{name};
    m.boolean = field;
    return m;
}
template <typename Record>
Member<Record> textMember(const char* name, std::string Record::*field) {
    Member<Record> m{name};
    m.text = field;
    return m;
}

using Oblinor::CameraConfiguration;
using Oblinor::DeviceConfiguration;
using Oblinor::MicrophoneConfiguration;
using Oblinor::SpeakerConfiguration;

// The pointer parameter is not read; its type alone selects the overload, which lets the encode
// and decode templates find the right table by passing &record. The table is static, so the
// returned reference and pointers to its rows stay valid. A new field needs just a row here to be
// both written and read.
const std::vector<Member<DeviceConfiguration>>& members(const DeviceConfiguration*) {
    static const std::vector<Member<DeviceConfiguration>> table = {
        textMember("type", &DeviceConfiguration::type),
        textMember("version", &DeviceConfiguration::version),
        textMember("mac", &DeviceConfiguration::mac),
        textMember("serial_number", &DeviceConfiguration::serial_number),
    };
    return table;
}

const std::vector<Member<CameraConfiguration>>& members(const CameraConfiguration*) {
    static const std::vector<Member<CameraConfiguration>> table = {
        integerMember("width", &CameraConfiguration::width),
        integerMember("height", &CameraConfiguration::height),
        integerMember("frame_rate", &CameraConfiguration::frame_rate),
        integerMember("preset_position", &CameraConfiguration::preset_position),
        integerMember("white_balance", &CameraConfiguration::white_balance),
        integerMember("sharpness", &CameraConfiguration::sharpness),
        integerMember("brightness", &CameraConfiguration::brightness),
        integerMember("hue", &CameraConfiguration::hue),
        integerMember("saturation", &CameraConfiguration::saturation),
        textMember("codec_type", &CameraConfiguration::codec_type),
    };
    return table;
}

const std::vector<Member<MicrophoneConfiguration>>& members(const MicrophoneConfiguration*) {
    static const std::vector<Member<MicrophoneConfiguration>> table = {
        boolMember("mute", &MicrophoneConfiguration::mute),
        integerMember("volume", &MicrophoneConfiguration::volume),
    };
    return table;
}

const std::vector<Member<SpeakerConfiguration>>& members(const SpeakerConfiguration*) {
    static const std::vector<Member<SpeakerConfiguration>> table = {
        boolMember("mute", &SpeakerConfiguration::mute),
        integerMember("volume", &SpeakerConfiguration::volume),
        integerMember("sound_mode", &SpeakerConfiguration::sound_mode),
    };
    return table;
}

template <typename Record>
json encode(const Record& record) {
    // ordered_json would keep the table order; nlohmann::json sorts by name,
    // which is the order the protocol writes anyway.
    json object = json::object();
    // Only one of the three pointers in a row is set, so one of these branches runs for each
    // member.
    for (const auto& m : members(&record)) {
        if (m.integer) object[m.name] = record.*(m.integer);
        if (m.boolean) object[m.name] = record.*(m.boolean);
        if (m.text) object[m.name] = record.*(m.text);
    }
    return object;
}

// Walks the object and not the table: this is what finds unknown names and leaves the fields of
// absent members alone. Fields are stored as they are met, in alphabetical order of the names, so
// a failure on "width" comes after a valid "height" has already been written. Callers that need
// all or nothing should decode into a copy.
template <typename Record>
bool decode(const json& object, Record& record, std::string& error) {
    if (!object.is_object()) {
        error = "expected a JSON object";
        return false;
    }
    const auto& table = members(&record);
    for (auto it = object.begin(); it != object.end(); ++it) {
        const Member<Record>* member = nullptr;
        // The loop variable must be a reference, since `member` keeps the address of the row after
        // the loop ends.
        for (const auto& m : table)
            if (it.key() == m.name) member = &m;
        if (!member) {
            std::string known;
            for (const auto& m : table) known += std::string(known.empty() ? "" : ", ") + m.name;
            error = "unknown member \"" + it.key() + "\" (known: " + known + ")";
            return false;
        }
        const json& value = it.value();
        if (member->integer) {
            // The value is compared as 64 bits before it is narrowed to int: 3000000000 is above
            // 2147483647 and gives an error instead of a wrapped number. A fraction such as 7.0 is
            // not an integer to the JSON library and is refused as well.
            if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX) {
                error = "\"" + it.key() + "\" must be a 32-bit integer";
                return false;
            }
            record.*(member->integer) = value.get<int>();
        } else if (member->boolean) {
            if (!value.is_boolean()) {
                error = "\"" + it.key() + "\" must be true or false";
                return false;
            }
            record.*(member->boolean) = value.get<bool>();
        } else {
            if (!value.is_string()) {
                error = "\"" + it.key() + "\" must be a string";
                return false;
            }
            record.*(member->text) = value.get<std::string>();
        }
    }
    return true;
}

}  // namespace

json toJson(const DeviceConfiguration& record) { return encode(record); }
json toJson(const CameraConfiguration& record) { return encode(record); }
json toJson(const MicrophoneConfiguration& record) { return encode(record); }
json toJson(const SpeakerConfiguration& record) { return encode(record); }

// The stream objects appear only when their enable flag is set, so a reader must check
// "video_enable" or "audio_enable" before looking for them.
json toJson(const Oblinor::RtspServerUrlInfo& record) {
    json object = {{"url", record.url}, {"video_enable", record.videoEnable}, {"audio_enable", record.audioEnable}};
    if (record.videoEnable)
        object["video_stream"] = {{"width", record.videoConfig.width},
                                  {"height", record.videoConfig.height},
                                  {"frame_rate", record.videoConfig.frameRate},
                                  {"kbitrate", record.videoConfig.kBitrate},
                                  {"codec", record.videoConfig.codec}};
    if (record.audioEnable)
        object["audio_stream"] = {{"big_endian", record.audioConfig.bigEndian},
                                  {"sample_rate", record.audioConfig.sampleRate},
                                  {"channel", record.audioConfig.channel},
                                  {"depth", record.audioConfig.depth},
                                  {"codec", record.audioConfig.codec}};
    return object;
}

bool fromJson(const json& object, DeviceConfiguration& record, std::string& error) {
    return decode(object, record, error);
}
bool fromJson(const json& object, CameraConfiguration& record, std::string& error) {
    return decode(object, record, error);
}
bool fromJson(const json& object, MicrophoneConfiguration& record, std::string& error) {
    return decode(object, record, error);
}
bool fromJson(const json& object, SpeakerConfiguration& record, std::string& error) {
    return decode(object, record, error);
}

// Fills `profile` on top of what it already holds, so the caller's defaults survive for parts and
// members that are absent. On failure, parts that were read earlier have already been changed; the
// profile should then not be used.
bool loadProfile(const std::string& path, DeviceProfile& profile, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read profile " + path;
        return false;
    }
    // With exceptions turned off, a syntax error comes back as a discarded value, which the next
    // check turns into an ordinary error. An empty file ends up there too.
    json document = json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        error = "profile " + path + " is not a JSON object";
        return false;
    }
    for (auto it = document.begin(); it != document.end(); ++it) {
        std::string why;
        bool ok = true;
        if (it.key() == "device") {
            ok = fromJson(it.value(), profile.device, why);
        } else if (it.key() == "camera") {
            ok = fromJson(it.value(), profile.camera, why);
        } else if (it.key() == "microphone") {
            ok = fromJson(it.value(), profile.microphone, why);
        } else if (it.key() == "speaker") {
            ok = fromJson(it.value(), profile.speaker, why);
        } else if (it.key() == "customer_reply") {
            ok = it.value().is_string();
            if (ok) profile.customerReply = it.value().get<std::string>();
            else why = "must be a string";
        } else {
            ok = false;
            why = "unknown part (known: device, camera, microphone, speaker, customer_reply)";
        }
        // Builds the error from the outside in, for example: profile p.json: camera: "width" must
        // be a 32-bit integer.
        if (!ok) {
            error = "profile " + path + ": " + it.key() + ": " + why;
            return false;
        }
    }
    return true;
}

// Replaces one existing member and never adds one, so `current` must hold the complete record
// beforehand.
static bool setMember(json& current, const std::string& key, const json& value, std::string& error) {
    if (!current.contains(key)) {
        std::string known;
        for (auto it = current.begin(); it != current.end(); ++it) known += (known.empty() ? "" : ", ") + it.key();
        error = "unknown setting \"" + key + "\" (known: " + known + ")";
        return false;
    }
    json& slot = current[key];
    // Old and new value must agree on all three questions: boolean, string, integer. For a slot
    // holding 7, the values "7", true, null and 7.5 each differ on at least one and are refused.
    if (slot.is_boolean() != value.is_boolean() || slot.is_string() != value.is_string() ||
        slot.is_number_integer() != value.is_number_integer()) {
        error = "\"" + key + "\" must be " +
                (slot.is_boolean() ? "true or false" : slot.is_string() ? "a string" : "an integer");
        return false;
    }
    slot = value;
    return true;
}

// Arguments take effect from left to right, so of two values for the same key the later one wins.
// An error leaves the earlier changes in `current`, which should therefore be discarded when this
// returns false.
bool applySettings(json& current, const std::vector<std::string>& arguments, std::string& error) {
    if (arguments.empty()) {
        error = "nothing to set: give key=value pairs or a JSON object";
        return false;
    }
    for (const auto& argument : arguments) {
        if (!argument.empty() && argument[0] == '{') {
            json object = json::parse(argument, nullptr, false);
            if (object.is_discarded() || !object.is_object()) {
                error = "not a JSON object: " + argument;
                return false;
            }
            for (auto it = object.begin(); it != object.end(); ++it)
                if (!setMember(current, it.key(), it.value(), error)) return false;
            continue;
        }
        auto eq = argument.find('=');
        // The split is at the first '=', so "type=a=b" sets type to "a=b", and "type=" sets it to
        // an empty text. An argument such as "=5" has no key and is refused.
        if (eq == std::string::npos || eq == 0) {
            error = "expected key=value, got " + inQuotes(argument);
            return false;
        }
        std::string key = argument.substr(0, eq);
        std::string text = argument.substr(eq + 1);
        json value;
        // Command-line values arrive as text, so the current value's type chooses the conversion.
        // Without it, "volume=7" would yield a string and setMember would refuse it.
        if (current.contains(key) && current[key].is_boolean()) {
            bool flag = false;
            if (!parseBool(text, flag)) {
                error = "\"" + key + "\" must be true or false";
                return false;
            }
            value = flag;
        } else if (current.contains(key) && current[key].is_number_integer()) {
            int number = 0;
            if (!parseInt(text, number)) {
                error = "\"" + key + "\" must be an integer";
                return false;
            }
            value = number;
        } else {
            // Unknown keys also land here as text; setMember then reports them together with the
            // list of known names.
            value = text;
        }
        if (!setMember(current, key, value, error)) return false;
    }
    return true;
}

// Names missing from the fixed list are not lost: they follow at the end in alphabetical order. An
// object with hue, width and an unlisted "zoom" is written as width, hue, zoom.
std::string describe(const json& object) {
    // The protocol's member order reads better than the alphabetical one.
    static const char* order[] = {"type",       "version",    "mac",        "serial_number", "width",
                                  "height",     "frame_rate", "preset_position", "white_balance", "sharpness",
                                  "brightness", "hue",        "saturation", "codec_type",    "mute",
                                  "volume",     "sound_mode"};
    std::vector<std::string> keys;
    for (const char* key : order)
        if (object.contains(key)) keys.push_back(key);
    for (auto it = object.begin(); it != object.end(); ++it)
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) keys.push_back(it.key());
    std::ostringstream out;
    for (const auto& key : keys) {
        const json& value = object.at(key);
        // Comparing addresses identifies the first key, which gets no space before it; `key` must
        // be a reference for this to work.
        out << (&key == &keys.front() ? "" : " ") << key << "=";
        if (value.is_string())
            out << inQuotes(value.get<std::string>());
        else
            out << dumpJson(value);
    }
    return out.str();
}

}  // namespace oblinor
