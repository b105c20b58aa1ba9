// Conversions between the public records and their Java mirrors in package
// com.tivalcor.Oblinor, shared by the binding's sources. Java field names equal
// the native ones: each record's plain fields are listed once below and read
// or written by the same list. Readers leave a native field at its value when
// the Java field is missing or a Java string is null; builders return null
// (with the VM's exception cleared) when an object cannot be made.
#pragma once

#include <jni.h>

#include <tuple>
#include <vector>

#include "Oblinor/Records.h"
#include "engine/Log.h"
#include "jni/JniSupport.h"

namespace Oblinor::jni {

inline constexpr const char* kDeviceInformationSignature = "Lcom/tivalcor/Oblinor/Device$DeviceInformation;";
inline constexpr const char* kSecurityConfigurationSignature = "Lcom/tivalcor/Oblinor/Engine$SecurityConfiguration;";
inline constexpr const char* kAudioStreamConfigurationSignature =
    "Lcom/tivalcor/Oblinor/Base$AudioStreamConfiguration;";
inline constexpr const char* kVideoStreamConfigurationSignature =
    "Lcom/tivalcor/Oblinor/Base$VideoStreamConfiguration;";

// One field of a record (bool, int, int64_t or std::string) and of its Java mirror.
template <typename Record, typename Value>
struct Field {
    const char* name;
    Value Record::*member;
};

template <typename Record, typename Value>
constexpr Field<Record, Value> field(const char* name, Value Record::*member) {
    return {name, member};
}

// The plain fields of each record (nested records are converted on their own).
inline const auto kDeviceInformationFields =
    std::make_tuple(field("abilityType", &DeviceInformation::abilityType), field("name", &DeviceInformation::name),
                    field("os", &DeviceInformation::os), field("cpu", &DeviceInformation::cpu),
                    field("describe", &DeviceInformation::describe));
inline const auto kDeviceFields = std::make_tuple(field("uuid", &Device::uuid), field("address", &Device::address),
                                                  field("version", &Device::version), field("secure", &Device::secure),
                                                  field("fingerprint", &Device::fingerprint));
inline const auto kSecurityConfigurationFields =
    std::make_tuple(field("stateDirectory", &SecurityConfiguration::stateDirectory),
                    field("pairingCode", &SecurityConfiguration::pairingCode));
inline const auto kPairingFields = std::make_tuple(field("fingerprint", &Pairing::fingerprint),
                                                   field("address", &Pairing::address),
                                                   field("pairedAt", &Pairing::pairedAt));
inline const auto kAudioStreamConfigurationFields = std::make_tuple(
    field("bigEndian", &AudioStreamConfiguration::bigEndian),
    field("sampleRate", &AudioStreamConfiguration::sampleRate), field("channel", &AudioStreamConfiguration::channel),
    field("depth", &AudioStreamConfiguration::depth), field("codec", &AudioStreamConfiguration::codec));
inline const auto kVideoStreamConfigurationFields = std::make_tuple(
    field("width", &VideoStreamConfiguration::width), field("height", &VideoStreamConfiguration::height),
    field("frameRate", &VideoStreamConfiguration::frameRate), field("kBitrate", &VideoStreamConfiguration::kBitrate),
    field("codec", &VideoStreamConfiguration::codec));
inline const auto kRtspServerUrlInfoFields =
    std::make_tuple(field("url", &RtspServerUrlInfo::url), field("audioEnable", &RtspServerUrlInfo::audioEnable),
                    field("videoEnable", &RtspServerUrlInfo::videoEnable));
inline const auto kDeviceConfigurationFields = std::make_tuple(
    field("type", &DeviceConfiguration::type), field("version", &DeviceConfiguration::version),
    field("mac", &DeviceConfiguration::mac), field("serial_number", &DeviceConfiguration::serial_number));
inline const auto kCameraConfigurationFields = std::make_tuple(
    field("width", &CameraConfiguration::width), field("height", &CameraConfiguration::height),
    field("frame_rate", &CameraConfiguration::frame_rate),
    field("preset_position", &CameraConfiguration::preset_position),
    field("white_balance", &CameraConfiguration::white_balance), field("sharpness", &CameraConfiguration::sharpness),
    field("brightness", &CameraConfiguration::brightness), field("hue", &CameraConfiguration::hue),
    field("saturation", &CameraConfiguration::saturation), field("codec_type", &CameraConfiguration::codec_type));
inline const auto kMicrophoneConfigurationFields =
    std::make_tuple(field("mute", &MicrophoneConfiguration::mute), field("volume", &MicrophoneConfiguration::volume));
inline const auto kSpeakerConfigurationFields =
    std::make_tuple(field("mute", &SpeakerConfiguration::mute), field("volume", &SpeakerConfiguration::volume),
                    field("sound_mode", &SpeakerConfiguration::sound_mode));

// The listed fields of a Java object of class `clazz` into `record`.
template <typename Record, typename... Values>
void readFields(JNIEnv* env, jclass clazz, jobject object, const std::tuple<Field<Record, Values>...>& fields,
                Record& record) {
    if (clazz == nullptr || object == nullptr) return;
    std::apply([&](const auto&... each) { (getField(env, clazz, object, each.name, record.*each.member), ...); },
               fields);
}

// The listed fields of `record` into a Java object of class `clazz`.
template <typename Record, typename... Values>
void writeFields(JNIEnv* env, jclass clazz, jobject object, const std::tuple<Field<Record, Values>...>& fields,
                 const Record& record) {
    std::apply([&](const auto&... each) { (setField(env, clazz, object, each.name, record.*each.member), ...); },
               fields);
}

// A new Java object of class `clazz` holding the listed fields, or null.
template <typename Record, typename... Values>
jobject makeObject(JNIEnv* env, jclass clazz, const std::tuple<Field<Record, Values>...>& fields,
                   const Record& record) {
    LocalRef<jobject> object(env, newObject(env, clazz));
    if (!object) return nullptr;
    writeFields(env, clazz, object.get(), fields, record);
    return object.release();
}

// A new Java array of class `clazz` holding make(element) for every
// element of `list`, or null when the array or an element cannot be made.
template <typename Element, typename Make>
jobjectArray makeArray(JNIEnv* env, jclass clazz, const std::vector<Element>& list, Make make) {
    LocalRef<jobjectArray> array(env, env->NewObjectArray(static_cast<jsize>(list.size()), clazz, nullptr));
    if (!array) {
        clearException(env);
        return nullptr;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        LocalRef<jobject> element(env, make(list[i]));
        if (!element) return nullptr;
        env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), element.get());
    }
    return array.release();
}

// Whether JNI_OnLoad found the classes of a Device (and its
// DeviceInformation), or of a Base$RtspServerUrlInfo (and its two stream
// descriptions); the first one missing is logged under `source` otherwise.
bool haveDeviceClasses(const LogSource& source);
bool haveRtspServerUrlInfoClasses(const LogSource& source);

// DeviceInformation from a Java Device$DeviceInformation of class `clazz`.
void readDeviceInformation(JNIEnv* env, jclass clazz, jobject object, DeviceInformation& info);
// A new Java Device (with its DeviceInformation), or null.
jobject makeDevice(JNIEnv* env, jclass deviceClass, jclass informationClass, const Device& device);

// One Base$RtspServerUrlInfo element with its two descriptions.
void readRtspServerUrlInfo(JNIEnv* env, jclass infoClass, jclass audioClass, jclass videoClass, jobject object,
                           RtspServerUrlInfo& record);
// A new Base$RtspServerUrlInfo array, or null.
jobjectArray makeRtspServerUrlInfoArray(JNIEnv* env, jclass infoClass, jclass audioClass, jclass videoClass,
                                        const std::vector<RtspServerUrlInfo>& list);

}  // namespace Oblinor::jni
