// The natives of com.tivalcor.Oblinor.Controller: each converts its Java
// arguments, calls the engine's Controller (one blocking HTTP request on the
// calling Java thread) and converts the answer back.
#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "Oblinor/Controller.h"
#include "engine/Log.h"
#include "jni/Binding.h"
#include "jni/JniRecords.h"
#include "jni/JniSupport.h"

namespace Oblinor::jni {
namespace {

constexpr const LogSource& kLog = kControllerJniLog;
constexpr const char* kControllerClass = "com/tivalcor/Oblinor/Controller";

// The Controller of `thiz`, held for the caller's native call (see HandleTable):
// a request in progress keeps it alive when the engine is released meanwhile.
std::shared_ptr<Controller> getNativeControllerPtr(JNIEnv* env, jobject thiz) {
    jlong handle = 0;
    if (!JNI_READ_HANDLE(env, thiz, kLog, "controller class not found", handle)) return nullptr;
    return controllerHandles().find(handle);
}

// The common opening of every native: the Controller, and every string
// argument present. Logs and gives null otherwise.
std::shared_ptr<Controller> controllerFor(JNIEnv* env, jobject thiz, const char* native,
                                          std::initializer_list<jstring> texts) {
    std::shared_ptr<Controller> controller = getNativeControllerPtr(env, thiz);
    if (controller == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "native controller is null");
        return nullptr;
    }
    for (jstring text : texts) {
        if (text == nullptr) {
            OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, native, " string argument is null");
            return nullptr;
        }
    }
    return controller;
}

void transferCameraConfiguration(JNIEnv* env, jobject object, CameraConfiguration& record) {
    LocalRef<jclass> clazz(env, object != nullptr ? env->GetObjectClass(object) : nullptr);
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get CameraConfiguration class failed.");
        return;
    }
    getField(env, clazz.get(), object, "width", record.width);
    getField(env, clazz.get(), object, "height", record.height);
    getField(env, clazz.get(), object, "frame_rate", record.frame_rate);
    getField(env, clazz.get(), object, "preset_position", record.preset_position);
    getField(env, clazz.get(), object, "white_balance", record.white_balance);
    getField(env, clazz.get(), object, "sharpness", record.sharpness);
    getField(env, clazz.get(), object, "brightness", record.brightness);
    getField(env, clazz.get(), object, "hue", record.hue);
    getField(env, clazz.get(), object, "saturation", record.saturation);
    getField(env, clazz.get(), object, "codec_type", record.codec_type);
}

void transferMicrophoneConfiguration(JNIEnv* env, jobject object, MicrophoneConfiguration& record) {
    LocalRef<jclass> clazz(env, object != nullptr ? env->GetObjectClass(object) : nullptr);
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get MicrophoneConfiguration class failed.");
        return;
    }
    getField(env, clazz.get(), object, "mute", record.mute);
    getField(env, clazz.get(), object, "volume", record.volume);
}

void transferSpeakerConfiguration(JNIEnv* env, jobject object, SpeakerConfiguration& record) {
    LocalRef<jclass> clazz(env, object != nullptr ? env->GetObjectClass(object) : nullptr);
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get SpeakerConfiguration class failed.");
        return;
    }
    getField(env, clazz.get(), object, "mute", record.mute);
    getField(env, clazz.get(), object, "volume", record.volume);
    getField(env, clazz.get(), object, "sound_mode", record.sound_mode);
}

jobject generateDeviceConfiguration(JNIEnv* env, const DeviceConfiguration& record) {
    LocalRef<jclass> clazz(env, findClass(env, "com/tivalcor/Oblinor/Controller$DeviceConfiguration"));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get DeviceConfiguration class failed");
        return nullptr;
    }
    jobject object = newObject(env, clazz.get());
    setField(env, clazz.get(), object, "type", record.type);
    setField(env, clazz.get(), object, "version", record.version);
    setField(env, clazz.get(), object, "mac", record.mac);
    setField(env, clazz.get(), object, "serial_number", record.serial_number);
    return object;
}

jobject generateCameraConfiguration(JNIEnv* env, const CameraConfiguration& record) {
    LocalRef<jclass> clazz(env, findClass(env, "com/tivalcor/Oblinor/Controller$CameraConfiguration"));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get CameraConfiguration class failed");
        return nullptr;
    }
    jobject object = newObject(env, clazz.get());
    setField(env, clazz.get(), object, "width", record.width);
    setField(env, clazz.get(), object, "height", record.height);
    setField(env, clazz.get(), object, "frame_rate", record.frame_rate);
    setField(env, clazz.get(), object, "preset_position", record.preset_position);
    setField(env, clazz.get(), object, "white_balance", record.white_balance);
    setField(env, clazz.get(), object, "sharpness", record.sharpness);
    setField(env, clazz.get(), object, "brightness", record.brightness);
    setField(env, clazz.get(), object, "hue", record.hue);
    setField(env, clazz.get(), object, "saturation", record.saturation);
    setField(env, clazz.get(), object, "codec_type", record.codec_type);
    return object;
}

jobject generateMicrophoneConfiguration(JNIEnv* env, const MicrophoneConfiguration& record) {
    LocalRef<jclass> clazz(env, findClass(env, "com/tivalcor/Oblinor/Controller$MicrophoneConfiguration"));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get MicrophoneConfiguration class failed");
        return nullptr;
    }
    jobject object = newObject(env, clazz.get());
    setField(env, clazz.get(), object, "mute", record.mute);
    setField(env, clazz.get(), object, "volume", record.volume);
    return object;
}

jobject generateSpeakerConfiguration(JNIEnv* env, const SpeakerConfiguration& record) {
    LocalRef<jclass> clazz(env, findClass(env, "com/tivalcor/Oblinor/Controller$SpeakerConfiguration"));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get SpeakerConfiguration class failed");
        return nullptr;
    }
    jobject object = newObject(env, clazz.get());
    setField(env, clazz.get(), object, "mute", record.mute);
    setField(env, clazz.get(), object, "volume", record.volume);
    setField(env, clazz.get(), object, "sound_mode", record.sound_mode);
    return object;
}

jobjectArray generateRtspServerUrlInfo(JNIEnv* env, const std::vector<RtspServerUrlInfo>& list) {
    LocalRef<jclass> infoClass(env, findClass(env, kRtspServerUrlInfoClass));
    if (!infoClass) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Base$RtspServerUrlInfo class failed.");
        return nullptr;
    }
    LocalRef<jclass> audioClass(env, findClass(env, kAudioStreamConfigurationClass));
    if (!audioClass) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Base$AudioStreamConfiguration class failed.");
        return nullptr;
    }
    LocalRef<jclass> videoClass(env, findClass(env, kVideoStreamConfigurationClass));
    if (!videoClass) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Base$VideoStreamConfiguration class failed.");
        return nullptr;
    }
    return makeRtspServerUrlInfoArray(env, infoClass.get(), audioClass.get(), videoClass.get(), list);
}

}  // namespace

HandleTable<Controller>& controllerHandles() {
    static auto* table = new HandleTable<Controller>;
    return *table;
}

}  // namespace Oblinor::jni

using namespace Oblinor;
using namespace Oblinor::jni;

extern "C" {

JNIEXPORT jobject getDeviceConfiguration(JNIEnv* env, jobject thiz, jstring address) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "getDeviceConfiguration", {address});
    if (controller == nullptr) return nullptr;
    DeviceConfiguration record;
    if (controller->getDeviceConfiguration(toNative(env, address), record) != 0) return nullptr;
    return generateDeviceConfiguration(env, record);
}

JNIEXPORT jstring getDeviceFile(JNIEnv* env, jobject thiz, jstring address, jstring queryKey, jstring queryValue,
                                jstring directory) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "getDeviceFile", {address, queryKey, queryValue, directory});
    if (controller == nullptr) return nullptr;
    std::string fileName;
    if (controller->getDeviceFile(toNative(env, address), toNative(env, queryKey), toNative(env, queryValue),
                                  toNative(env, directory), fileName) != 0) {
        return nullptr;
    }
    return toJava(env, fileName);
}

JNIEXPORT jint sendDeviceFile(JNIEnv* env, jobject thiz, jstring address, jstring queryKey, jstring queryValue,
                              jstring filePath) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "sendDeviceFile", {address, queryKey, queryValue, filePath});
    if (controller == nullptr) return -1;
    const FILE_TYPE fileType = static_cast<FILE_TYPE>(0);
    return controller->sendDeviceFile(toNative(env, address), toNative(env, queryKey), toNative(env, queryValue),
                                      toNative(env, filePath), fileType);
}

JNIEXPORT jint setRing(JNIEnv* env, jobject thiz, jstring address, jboolean ring) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setRing", {address});
    if (controller == nullptr) return -1;
    const bool flag = ring != JNI_FALSE;
    return controller->setRing(toNative(env, address), flag);
}

JNIEXPORT jint setKey(JNIEnv* env, jobject thiz, jstring address, jint key) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setKey", {address});
    if (controller == nullptr) return -1;
    const int value = key;
    return controller->setKey(toNative(env, address), value);
}

JNIEXPORT jstring sendCustomerString(JNIEnv* env, jobject thiz, jstring address, jstring text) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "sendCustomerString", {address, text});
    if (controller == nullptr) return nullptr;
    std::string reply;
    if (controller->sendCustomerString(toNative(env, address), toNative(env, text), reply) != 0) return nullptr;
    return toJava(env, reply);
}

JNIEXPORT jint setDeviceUpgrade(JNIEnv* env, jobject thiz, jstring address, jboolean upgrade) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setDeviceUpgrade", {address});
    if (controller == nullptr) return -1;
    const bool flag = upgrade != JNI_FALSE;
    return controller->setDeviceUpgrade(toNative(env, address), flag);
}

JNIEXPORT jobject getCameraConfiguration(JNIEnv* env, jobject thiz, jstring address) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "getCameraConfiguration", {address});
    if (controller == nullptr) return nullptr;
    CameraConfiguration record;
    if (controller->getCameraConfiguration(toNative(env, address), record) != 0) return nullptr;
    return generateCameraConfiguration(env, record);
}

JNIEXPORT jint setCameraConfiguration(JNIEnv* env, jobject thiz, jstring address, jobject configuration) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setCameraConfiguration", {address});
    if (controller == nullptr) return -1;
    if (configuration == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "setCameraConfiguration configuration is null");
        return -1;
    }
    CameraConfiguration record;
    transferCameraConfiguration(env, configuration, record);
    return controller->setCameraConfiguration(toNative(env, address), record);
}

JNIEXPORT jobject getMicrophoneConfiguration(JNIEnv* env, jobject thiz, jstring address) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "getMicrophoneConfiguration", {address});
    if (controller == nullptr) return nullptr;
    MicrophoneConfiguration record;
    if (controller->getMicrophoneConfiguration(toNative(env, address), record) != 0) return nullptr;
    return generateMicrophoneConfiguration(env, record);
}

JNIEXPORT jint setMicrophoneConfiguration(JNIEnv* env, jobject thiz, jstring address, jobject configuration) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setMicrophoneConfiguration", {address});
    if (controller == nullptr) return -1;
    if (configuration == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "setMicrophoneConfiguration configuration is null");
        return -1;
    }
    MicrophoneConfiguration record;
    transferMicrophoneConfiguration(env, configuration, record);
    return controller->setMicrophoneConfiguration(toNative(env, address), record);
}

JNIEXPORT jobject getSpeakerConfiguration(JNIEnv* env, jobject thiz, jstring address) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "getSpeakerConfiguration", {address});
    if (controller == nullptr) return nullptr;
    SpeakerConfiguration record;
    if (controller->getSpeakerConfiguration(toNative(env, address), record) != 0) return nullptr;
    return generateSpeakerConfiguration(env, record);
}

JNIEXPORT jint setSpeakerConfiguration(JNIEnv* env, jobject thiz, jstring address, jobject configuration) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setSpeakerConfiguration", {address});
    if (controller == nullptr) return -1;
    if (configuration == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "setSpeakerConfiguration configuration is null");
        return -1;
    }
    SpeakerConfiguration record;
    transferSpeakerConfiguration(env, configuration, record);
    return controller->setSpeakerConfiguration(toNative(env, address), record);
}

JNIEXPORT jint noticeChannelJoin(JNIEnv* env, jobject thiz, jstring address, jint channel) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "noticeChannelJoin", {address});
    if (controller == nullptr) return -1;
    const CHANNEL_TYPE value = static_cast<CHANNEL_TYPE>(channel);
    return controller->noticeChannelJoin(toNative(env, address), value);
}

JNIEXPORT jint noticeChannelLeave(JNIEnv* env, jobject thiz, jstring address, jint channel) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "noticeChannelLeave", {address});
    if (controller == nullptr) return -1;
    const CHANNEL_TYPE value = static_cast<CHANNEL_TYPE>(channel);
    return controller->noticeChannelLeave(toNative(env, address), value);
}

JNIEXPORT jint setRtspServerStart(JNIEnv* env, jobject thiz, jstring address) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setRtspServerStart", {address});
    if (controller == nullptr) return -1;
    return controller->setRtspServerStart(toNative(env, address));
}

JNIEXPORT jint setRtspServerStop(JNIEnv* env, jobject thiz, jstring address) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setRtspServerStop", {address});
    if (controller == nullptr) return -1;
    return controller->setRtspServerStop(toNative(env, address));
}

JNIEXPORT jint sendRtspServerStatus(JNIEnv* env, jobject thiz, jstring address, jint status) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "sendRtspServerStatus", {address});
    if (controller == nullptr) return -1;
    const int value = status;
    return controller->sendRtspServerStatus(toNative(env, address), value);
}

JNIEXPORT jint setRtspClientStart(JNIEnv* env, jobject thiz, jstring address, jstring rtspServerAddress) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setRtspClientStart", {address, rtspServerAddress});
    if (controller == nullptr) return -1;
    return controller->setRtspClientStart(toNative(env, address), toNative(env, rtspServerAddress));
}

JNIEXPORT jint setRtspClientStop(JNIEnv* env, jobject thiz, jstring address) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setRtspClientStop", {address});
    if (controller == nullptr) return -1;
    return controller->setRtspClientStop(toNative(env, address));
}

JNIEXPORT jint sendRtspClientStatus(JNIEnv* env, jobject thiz, jstring address, jint status) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "sendRtspClientStatus", {address});
    if (controller == nullptr) return -1;
    const int value = status;
    return controller->sendRtspClientStatus(toNative(env, address), value);
}

JNIEXPORT jint setLogLevel(JNIEnv* env, jobject thiz, jstring address, jint level) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setLogLevel", {address});
    if (controller == nullptr) return -1;
    const std::string target = toNative(env, address);
    OBLINOR_LOG(LOG_LEVEL_INFO, kLog, "native controller ", target);
    return controller->setLogLevel(target, static_cast<LOG_LEVEL>(level));
}

JNIEXPORT jint setLogUdpSink(JNIEnv* env, jobject thiz, jstring address, jstring sinkAddress, jint port) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setLogUdpSink", {address, sinkAddress});
    if (controller == nullptr) return -1;
    return controller->setLogUdpSink(toNative(env, address), toNative(env, sinkAddress),
                                     static_cast<unsigned short>(port));
}

JNIEXPORT jobjectArray getRtspServerUrl(JNIEnv* env, jobject thiz, jstring address) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "getRtspServerUrl", {address});
    if (controller == nullptr) return nullptr;
    std::vector<RtspServerUrlInfo> urls;
    if (controller->getRtspServerUrl(toNative(env, address), urls) != 0) return nullptr;
    return generateRtspServerUrlInfo(env, urls);
}

}  // extern "C"

namespace Oblinor::jni {
namespace {

const JNINativeMethod kControllerMethods[] = {
    JNI_NATIVE(getDeviceConfiguration, "(Ljava/lang/String;)Lcom/tivalcor/Oblinor/Controller$DeviceConfiguration;"),
    JNI_NATIVE(getDeviceFile,
                   "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
    JNI_NATIVE(sendDeviceFile, "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"),
    JNI_NATIVE(setRing, "(Ljava/lang/String;Z)I"),
    JNI_NATIVE(setKey, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(sendCustomerString, "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
    JNI_NATIVE(setDeviceUpgrade, "(Ljava/lang/String;Z)I"),
    JNI_NATIVE(getCameraConfiguration, "(Ljava/lang/String;)Lcom/tivalcor/Oblinor/Controller$CameraConfiguration;"),
    JNI_NATIVE(setCameraConfiguration,
                   "(Ljava/lang/String;Lcom/tivalcor/Oblinor/Controller$CameraConfiguration;)I"),
    JNI_NATIVE(getMicrophoneConfiguration,
                   "(Ljava/lang/String;)Lcom/tivalcor/Oblinor/Controller$MicrophoneConfiguration;"),
    JNI_NATIVE(setMicrophoneConfiguration,
                   "(Ljava/lang/String;Lcom/tivalcor/Oblinor/Controller$MicrophoneConfiguration;)I"),
    JNI_NATIVE(getSpeakerConfiguration,
                   "(Ljava/lang/String;)Lcom/tivalcor/Oblinor/Controller$SpeakerConfiguration;"),
    JNI_NATIVE(setSpeakerConfiguration,
                   "(Ljava/lang/String;Lcom/tivalcor/Oblinor/Controller$SpeakerConfiguration;)I"),
    JNI_NATIVE(noticeChannelJoin, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(noticeChannelLeave, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(setRtspServerStart, "(Ljava/lang/String;)I"),
    JNI_NATIVE(setRtspServerStop, "(Ljava/lang/String;)I"),
    JNI_NATIVE(sendRtspServerStatus, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(setRtspClientStart, "(Ljava/lang/String;Ljava/lang/String;)I"),
    JNI_NATIVE(setRtspClientStop, "(Ljava/lang/String;)I"),
    JNI_NATIVE(sendRtspClientStatus, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(setLogLevel, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(setLogUdpSink, "(Ljava/lang/String;Ljava/lang/String;I)I"),
    JNI_NATIVE(getRtspServerUrl, "(Ljava/lang/String;)[Lcom/tivalcor/Oblinor/Base$RtspServerUrlInfo;"),
};

}  // namespace

void registerControllerNativeMethods(JNIEnv* env) {
    LocalRef<jclass> clazz(env, findClass(env, kControllerClass));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kLog, "can't found Controller class.");
        return;
    }
    if (env->RegisterNatives(clazz.get(), kControllerMethods, std::size(kControllerMethods)) < 0) {
        clearException(env);
        OBLINOR_LOG(LOG_LEVEL_ERROR, kLog, "Register native methods of Controller failed.");
    }
}

void UnregisterControllerNativeMethods(JNIEnv* env) {
    LocalRef<jclass> clazz(env, findClass(env, kControllerClass));
    if (clazz) env->UnregisterNatives(clazz.get());
}

}  // namespace Oblinor::jni
