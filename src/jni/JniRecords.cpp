// Record conversions shared by the binding's sources (see JniRecords.h).
#include "jni/JniRecords.h"

#include "jni/JniSupport.h"

namespace Oblinor::jni {

void readDeviceInformation(JNIEnv* env, jclass clazz, jobject object, DeviceInformation& info) {
    if (clazz == nullptr || object == nullptr) return;
    getField(env, clazz, object, "abilityType", info.abilityType);
    getField(env, clazz, object, "name", info.name);
    getField(env, clazz, object, "os", info.os);
    getField(env, clazz, object, "cpu", info.cpu);
    getField(env, clazz, object, "describe", info.describe);
}

jobject makeDevice(JNIEnv* env, jclass deviceClass, jclass informationClass, const Device& device) {
    LocalRef<jobject> object(env, newObject(env, deviceClass));
    LocalRef<jobject> information(env, newObject(env, informationClass));
    if (!object || !information) return nullptr;
    setField(env, deviceClass, object.get(), "uuid", device.uuid);
    setField(env, deviceClass, object.get(), "address", device.address);
    setField(env, deviceClass, object.get(), "version", device.version);
    setField(env, informationClass, information.get(), "abilityType", device.info.abilityType);
    setField(env, informationClass, information.get(), "name", device.info.name);
    setField(env, informationClass, information.get(), "os", device.info.os);
    setField(env, informationClass, information.get(), "cpu", device.info.cpu);
    setField(env, informationClass, information.get(), "describe", device.info.describe);
    setObjectField(env, deviceClass, object.get(), "info", kDeviceInformationSignature, information.get());
    return object.release();
}

void readAudioStreamConfiguration(JNIEnv* env, jclass clazz, jobject object, AudioStreamConfiguration& record) {
    if (clazz == nullptr || object == nullptr) return;
    getField(env, clazz, object, "bigEndian", record.bigEndian);
    getField(env, clazz, object, "sampleRate", record.sampleRate);
    getField(env, clazz, object, "channel", record.channel);
    getField(env, clazz, object, "depth", record.depth);
    getField(env, clazz, object, "codec", record.codec);
}

void readVideoStreamConfiguration(JNIEnv* env, jclass clazz, jobject object, VideoStreamConfiguration& record) {
    if (clazz == nullptr || object == nullptr) return;
    getField(env, clazz, object, "codec", record.codec);
    getField(env, clazz, object, "frameRate", record.frameRate);
    getField(env, clazz, object, "width", record.width);
    getField(env, clazz, object, "height", record.height);
    getField(env, clazz, object, "kBitrate", record.kBitrate);
}

void readRtspServerUrlInfo(JNIEnv* env, jclass infoClass, jclass audioClass, jclass videoClass, jobject object,
                           RtspServerUrlInfo& record) {
    if (object == nullptr) return;
    getField(env, infoClass, object, "url", record.url);
    getField(env, infoClass, object, "audioEnable", record.audioEnable);
    getField(env, infoClass, object, "videoEnable", record.videoEnable);
    LocalRef<jobject> audio(
        env, getObjectField(env, infoClass, object, "audioConfig", kAudioStreamConfigurationSignature));
    readAudioStreamConfiguration(env, audioClass, audio.get(), record.audioConfig);
    LocalRef<jobject> video(
        env, getObjectField(env, infoClass, object, "videoConfig", kVideoStreamConfigurationSignature));
    readVideoStreamConfiguration(env, videoClass, video.get(), record.videoConfig);
}

jobjectArray makeRtspServerUrlInfoArray(JNIEnv* env, jclass infoClass, jclass audioClass, jclass videoClass,
                                        const std::vector<RtspServerUrlInfo>& list) {
    LocalRef<jobjectArray> array(env, env->NewObjectArray(static_cast<jsize>(list.size()), infoClass, nullptr));
    if (!array) {
        clearException(env);
        return nullptr;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const RtspServerUrlInfo& entry = list[i];
        LocalRef<jobject> info(env, newObject(env, infoClass));
        LocalRef<jobject> audio(env, newObject(env, audioClass));
        LocalRef<jobject> video(env, newObject(env, videoClass));
        if (!info || !audio || !video) return nullptr;
        setField(env, infoClass, info.get(), "url", entry.url);
        setField(env, infoClass, info.get(), "audioEnable", entry.audioEnable);
        setField(env, infoClass, info.get(), "videoEnable", entry.videoEnable);
        setField(env, audioClass, audio.get(), "bigEndian", entry.audioConfig.bigEndian);
        setField(env, audioClass, audio.get(), "sampleRate", entry.audioConfig.sampleRate);
        setField(env, audioClass, audio.get(), "channel", entry.audioConfig.channel);
        setField(env, audioClass, audio.get(), "depth", entry.audioConfig.depth);
        setField(env, audioClass, audio.get(), "codec", entry.audioConfig.codec);
        setObjectField(env, infoClass, info.get(), "audioConfig", kAudioStreamConfigurationSignature, audio.get());
        setField(env, videoClass, video.get(), "width", entry.videoConfig.width);
        setField(env, videoClass, video.get(), "height", entry.videoConfig.height);
        setField(env, videoClass, video.get(), "frameRate", entry.videoConfig.frameRate);
        setField(env, videoClass, video.get(), "kBitrate", entry.videoConfig.kBitrate);
        setField(env, videoClass, video.get(), "codec", entry.videoConfig.codec);
        setObjectField(env, infoClass, info.get(), "videoConfig", kVideoStreamConfigurationSignature, video.get());
        env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), info.get());
    }
    return array.release();
}

}  // namespace Oblinor::jni
