// The device profile that `oblinor serve` answers from, and the JSON form of
// the records it holds. Member names are those of the control protocol
// ("frame_rate", "serial_number", ...), so a profile file, `ctl get` output
// and `ctl set` arguments all speak the same names.
//
// Profile file (every part optional; absent parts keep their defaults):
//   {"device": {"type": "...", "version": "...", "mac": "...", "serial_number": "..."},
//    "camera": {"width": 1280, ...}, "microphone": {"mute": false, "volume": 7},
//    "speaker": {"mute": false, "volume": 5, "sound_mode": 1},
//    "customer_reply": "text sent back to every customer string"}
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Oblinor/Records.h"

namespace oblinor {

struct DeviceProfile {
    Oblinor::DeviceConfiguration device;
    Oblinor::CameraConfiguration camera;
    Oblinor::MicrophoneConfiguration microphone;
    Oblinor::SpeakerConfiguration speaker;
    std::string customerReply;  // empty: reply "received: " + the text
};

nlohmann::json toJson(const Oblinor::DeviceConfiguration& record);
nlohmann::json toJson(const Oblinor::CameraConfiguration& record);
nlohmann::json toJson(const Oblinor::MicrophoneConfiguration& record);
nlohmann::json toJson(const Oblinor::SpeakerConfiguration& record);
nlohmann::json toJson(const Oblinor::RtspServerUrlInfo& record);

// Reads the members of `object` into `record`. Unknown members and members of
// the wrong type are errors (`error` names the member); fields whose member is
// absent keep their values.
bool fromJson(const nlohmann::json& object, Oblinor::DeviceConfiguration& record, std::string& error);
bool fromJson(const nlohmann::json& object, Oblinor::CameraConfiguration& record, std::string& error);
bool fromJson(const nlohmann::json& object, Oblinor::MicrophoneConfiguration& record, std::string& error);
bool fromJson(const nlohmann::json& object, Oblinor::SpeakerConfiguration& record, std::string& error);

bool loadProfile(const std::string& path, DeviceProfile& profile, std::string& error);

// Applies `ctl set` arguments to `current` (a record's JSON form): each argument
// is either a JSON object of members or one key=value pair; values take the
// type of the member they replace (integer, boolean or text).
bool applySettings(nlohmann::json& current, const std::vector<std::string>& arguments, std::string& error);

// "width=1920 height=1080 ..." in the record's member order.
std::string describe(const nlohmann::json& object);

}  // namespace oblinor
