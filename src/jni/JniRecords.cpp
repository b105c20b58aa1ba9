// Record conversions shared by the binding's sources (see JniRecords.h).
#include "jni/JniRecords.h"

#include <initializer_list>

#include "jni/JavaClasses.h"

namespace Oblinor::jni {

namespace {

// Converts device and RTSP URL records between their C++ structs and Java objects. The converters
// use the classes they are given without testing them, so a caller first runs the matching
// have...Classes check. Plain fields go through the field tables; a nested object is built or read
// with its own class and then linked to its parent by a separate field access. The builders return
// null when a part could not be made, and otherwise a local reference that the caller owns.
struct Needed {
    jclass clazz;
    const char* missing;  // the line logged when it is null
};

// Stops at the first null class, so the order of the list decides what is logged: with both the
// audio and the video class missing, only the audio message appears. The source is the caller's,
// but the line number is from here.
bool allFound(const LogSource& source, std::initializer_list<Needed> classes) {
    for (const Needed& each : classes) {
        if (each.clazz == nullptr) {
            writeLog(LOG_LEVEL_WARNING, source, __LINE__, each.missing);
            return false;
        }
    }
    return true;
}

}  // namespace

// To be called before makeDevice, as the engine observer bridge does.
bool haveDeviceClasses(const LogSource& source) {
    const RecordClasses& records = javaClasses().records;
    return allFound(source, {{records.device, "get device class failed"},
                             {records.deviceInformation, "Get Device$DeviceInformation class failed."}});
}

bool haveRtspServerUrlInfoClasses(const LogSource& source) {
    const RecordClasses& records = javaClasses().records;
    return allFound(source, {{records.rtspServerUrlInfo, "Get Base$RtspServerUrlInfo class failed."},
                             {records.audioStreamConfiguration, "Get Base$AudioStreamConfiguration class failed."},
                             {records.videoStreamConfiguration, "Get Base$VideoStreamConfiguration class failed."}});
}

void readDeviceInformation(JNIEnv* env, jclass clazz, jobject object, DeviceInformation& info) {
    readFields(env, clazz, object, kDeviceInformationFields, info);
}

jobject makeDevice(JNIEnv* env, jclass deviceClass, jclass informationClass, const Device& device) {
    LocalRef<jobject> object(env, newObject(env, deviceClass));
    LocalRef<jobject> information(env, makeObject(env, informationClass, kDeviceInformationFields, device.info));
    // Both parts must exist before any field is written, so a failure never yields a Device
    // without its information.
    if (!object || !information) return nullptr;
    writeFields(env, deviceClass, object.get(), kDeviceFields, device);
    setObjectField(env, deviceClass, object.get(), "info", kDeviceInformationSignature, information.get());
    // Gives up the wrapper's ownership; otherwise its destructor would delete the reference being
    // returned.
    return object.release();
}

void readRtspServerUrlInfo(JNIEnv* env, jclass infoClass, jclass audioClass, jclass videoClass, jobject object,
                           RtspServerUrlInfo& record) {
    // A null object leaves the record as the caller set it.
    if (object == nullptr) return;
    readFields(env, infoClass, object, kRtspServerUrlInfoFields, record);
    // Two classes are needed for each nested record: infoClass to find the field that holds it,
    // audioClass to find the fields inside it.
    LocalRef<jobject> audio(env,
                            getObjectField(env, infoClass, object, "audioConfig", kAudioStreamConfigurationSignature));
    readFields(env, audioClass, audio.get(), kAudioStreamConfigurationFields, record.audioConfig);
    LocalRef<jobject> video(env,
                            getObjectField(env, infoClass, object, "videoConfig", kVideoStreamConfigurationSignature));
    readFields(env, videoClass, video.get(), kVideoStreamConfigurationFields, record.videoConfig);
}

jobjectArray makeRtspServerUrlInfoArray(JNIEnv* env, jclass infoClass, jclass audioClass, jclass videoClass,
                                        const std::vector<RtspServerUrlInfo>& list) {
    // The wrappers end with each entry, so local references do not pile up: a list of 100 would
    // otherwise leave 200 for the audio and video objects alone.
    return makeArray(env, infoClass, list, [&](const RtspServerUrlInfo& entry) -> jobject {
        LocalRef<jobject> info(env, makeObject(env, infoClass, kRtspServerUrlInfoFields, entry));
        LocalRef<jobject> audio(env, makeObject(env, audioClass, kAudioStreamConfigurationFields, entry.audioConfig));
        LocalRef<jobject> video(env, makeObject(env, videoClass, kVideoStreamConfigurationFields, entry.videoConfig));
        if (!info || !audio || !video) return nullptr;
        // Once stored, the nested objects are kept alive by info, so their local references can
        // go.
        setObjectField(env, infoClass, info.get(), "audioConfig", kAudioStreamConfigurationSignature, audio.get());
        setObjectField(env, infoClass, info.get(), "videoConfig", kVideoStreamConfigurationSignature, video.get());
        return info.release();
    });
}

}  // namespace Oblinor::jni
