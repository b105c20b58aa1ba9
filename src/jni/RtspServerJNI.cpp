// The natives of com.tivalcor.Oblinor.RtspServer and its observer bridge.
//
// Threads: the natives run on the calling Java thread, each holding its server
// (rtspServerHandles) for its own length, so that a release on another thread
// never frees the server under it; the bridge is called on
// the streaming library's threads and attaches each one for the call's length.
// One bridge per server handle, kept in rtspServerObservers from the first
// addRtspServerObserver until the handle is released: the server points to it
// all that time, and a new Java observer replaces the old one inside it.
#include <jni.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Oblinor/RtspServer.h"
#include "engine/Log.h"
#include "jni/Binding.h"
#include "jni/JniRecords.h"
#include "jni/JniSupport.h"

namespace Oblinor::jni {
namespace {

constexpr const LogSource& kLog = kRtspServerJniLog;
constexpr const char* kRtspServerClass = "com/tivalcor/Oblinor/RtspServer";

class RtspServerObserverJNI final : public RtspServerObserver {
public:
    void onStartVideoStream(const RtspServer*) override { callVoid("onStartVideoStream", __LINE__); }
    void onStopVideoStream(const RtspServer*) override { callVoid("onStopVideoStream", __LINE__); }
    void onStartAudioStream(const RtspServer*) override { callVoid("onStartAudioStream", __LINE__); }
    void onStopAudioStream(const RtspServer*) override { callVoid("onStopAudioStream", __LINE__); }
    void onVideoKeyframeRequest(const RtspServer*) override { callVoid("onVideoKeyframeRequest", __LINE__); }
    void onVideoBitrateChange(const RtspServer*, const int& bitrate) override {
        ObserverCall call(slot, kLog, __LINE__, "onVideoBitrateChange", "(I)V");
        if (!call.ready()) return;
        call.env()->CallVoidMethod(call.observer().object(), call.id(), static_cast<jint>(bitrate));
        call.threw();
    }

    ObserverSlot slot;

private:
    void callVoid(const char* name, int line) {
        ObserverCall call(slot, kLog, line, name, "()V");
        if (!call.ready()) return;
        call.env()->CallVoidMethod(call.observer().object(), call.id());
        call.threw();
    }
};

// rtspServerObservers: handle → bridge; `mutex` guards the map.
struct ObserverMap {
    std::mutex mutex;
    std::map<jlong, std::shared_ptr<RtspServerObserverJNI>> bridges;
};

ObserverMap& rtspServerObservers() {
    // Never destroyed: static destruction at exit must not call into the VM.
    static auto* map = new ObserverMap;
    return *map;
}

// The server of `thiz`, held for the caller's native call (see HandleTable).
std::shared_ptr<RtspServer> getNativeRtspServerPtr(JNIEnv* env, jobject thiz) {
    jlong handle = 0;
    if (!JNI_READ_HANDLE(env, thiz, kLog, "RtspServer class not found", handle)) return nullptr;
    return rtspServerHandles().find(handle);
}

std::shared_ptr<RtspServer> serverFor(JNIEnv* env, jobject thiz) {
    std::shared_ptr<RtspServer> server = getNativeRtspServerPtr(env, thiz);
    if (server == nullptr) OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "native RtspServer is null");
    return server;
}

// Both pushes: the frame must hold `size` bytes; the server is done with
// them when the push returns, so the elements are released unchanged.
template <typename Push>
jint pushFrame(JNIEnv* env, jobject thiz, jbyteArray frame, jint size, const char* native, Push push) {
    std::shared_ptr<RtspServer> server = serverFor(env, thiz);
    if (server == nullptr) return -1;
    if (frame == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, native, " frame is null");
        return -1;
    }
    const jsize length = env->GetArrayLength(frame);
    if (size < 0 || size > length) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, native, " size ", size, " outside the frame of ", length, " bytes");
        return -1;
    }
    jbyte* bytes = env->GetByteArrayElements(frame, nullptr);
    if (bytes == nullptr) {
        clearException(env);
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, native, " frame elements not available");
        return -1;
    }
    const int count = size;
    const int result = push(*server, reinterpret_cast<const uint8_t*>(bytes), count);
    env->ReleaseByteArrayElements(frame, bytes, JNI_ABORT);
    return result;
}

}  // namespace

HandleTable<RtspServer>& rtspServerHandles() {
    static auto* table = new HandleTable<RtspServer>;
    return *table;
}

std::shared_ptr<void> takeRtspServerObserver(jlong handle) {
    std::shared_ptr<RtspServerObserverJNI> bridge;
    {
        ObserverMap& map = rtspServerObservers();
        std::lock_guard<std::mutex> lock(map.mutex);
        auto it = map.bridges.find(handle);
        if (it == map.bridges.end()) return nullptr;
        bridge = std::move(it->second);
        map.bridges.erase(it);
    }
    bridge->slot.close();
    return bridge;
}

}  // namespace Oblinor::jni

using namespace Oblinor;
using namespace Oblinor::jni;

extern "C" {

JNIEXPORT void deleteRtspServerObserver(jlong handle) {
    // Without its server at hand the bridge's memory cannot be known unused:
    // it is closed, and its memory stays for the server that may still call it.
    std::shared_ptr<void> bridge = takeRtspServerObserver(handle);
    if (bridge) new std::shared_ptr<void>(std::move(bridge));
}

JNIEXPORT jint startRtspServer(JNIEnv* env, jobject thiz, jstring sessionName, jint port, jboolean audioEnable,
                               jobject audioConfig, jboolean videoEnable, jobject videoConfig) {
    std::shared_ptr<RtspServer> server = serverFor(env, thiz);
    if (server == nullptr) return -1;
    if (sessionName == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "startRtspServer session name is null");
        return -1;
    }
    const std::string name = toNative(env, sessionName);

    AudioStreamConfiguration audio;
    LocalRef<jclass> audioClass(env, audioConfig != nullptr ? env->GetObjectClass(audioConfig) : nullptr);
    if (!audioClass) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get AudioStreamConfiguration class failed.");
    } else {
        readAudioStreamConfiguration(env, audioClass.get(), audioConfig, audio);
    }
    VideoStreamConfiguration video;
    LocalRef<jclass> videoClass(env, videoConfig != nullptr ? env->GetObjectClass(videoConfig) : nullptr);
    if (!videoClass) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get VideoStreamConfiguration class failed.");
    } else {
        readVideoStreamConfiguration(env, videoClass.get(), videoConfig, video);
    }
    const int portNumber = port;
    const bool audioOn = audioEnable != JNI_FALSE;
    const bool videoOn = videoEnable != JNI_FALSE;
    return server->start(name, portNumber, audioOn, audio, videoOn, video);
}

JNIEXPORT jint stopRtspServer(JNIEnv* env, jobject thiz) {
    std::shared_ptr<RtspServer> server = serverFor(env, thiz);
    if (server == nullptr) return -1;
    return server->stop();
}

JNIEXPORT jstring getUrl(JNIEnv* env, jobject thiz) {
    std::shared_ptr<RtspServer> server = serverFor(env, thiz);
    if (server == nullptr) return nullptr;
    std::string url;
    if (server->getUrl(url) != 0) return nullptr;
    return toJava(env, url);
}

JNIEXPORT jint pushVideoFrame(JNIEnv* env, jobject thiz, jbyteArray frame, jint size) {
    return pushFrame(env, thiz, frame, size, "pushVideoFrame",
                     [](RtspServer& server, const uint8_t* data, const int& count) {
                         return server.pushVideoFrame(data, count, 0);
                     });
}

JNIEXPORT jint pushAudioFrame(JNIEnv* env, jobject thiz, jbyteArray frame, jint size) {
    return pushFrame(env, thiz, frame, size, "pushAudioFrame",
                     [](RtspServer& server, const uint8_t* data, const int& count) {
                         return server.pushAudioFrame(data, count, 0);
                     });
}

JNIEXPORT jint addRtspServerObserver(JNIEnv* env, jobject thiz, jobject observer) {
    std::shared_ptr<RtspServer> server = serverFor(env, thiz);
    if (server == nullptr) return -1;
    if (observer == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "addRtspServerObserver observer is null");
        return -1;
    }
    LocalRef<jclass> clazz(env, env->GetObjectClass(observer));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get observer class failed");
        return -1;
    }
    auto target = std::make_shared<const JavaObserver>(env, observer, std::initializer_list<jclass>{clazz.get()});
    std::shared_ptr<RtspServerObserverJNI> bridge;
    {
        ObserverMap& map = rtspServerObservers();
        std::lock_guard<std::mutex> lock(map.mutex);
        std::shared_ptr<RtspServerObserverJNI>& entry = map.bridges[pointerToHandle(server.get())];
        if (!entry) entry = std::make_shared<RtspServerObserverJNI>();
        bridge = entry;
    }
    bridge->slot.set(std::move(target));
    return server->addObserver(bridge.get());
}

}  // extern "C"

namespace Oblinor::jni {
namespace {

const JNINativeMethod kRtspServerMethods[] = {
    JNI_NATIVE(startRtspServer,
               "(Ljava/lang/String;IZLcom/tivalcor/Oblinor/Base$AudioStreamConfiguration;"
               "ZLcom/tivalcor/Oblinor/Base$VideoStreamConfiguration;)I"),
    JNI_NATIVE(stopRtspServer, "()I"),
    JNI_NATIVE(getUrl, "()Ljava/lang/String;"),
    JNI_NATIVE(pushVideoFrame, "([BI)I"),
    JNI_NATIVE(pushAudioFrame, "([BI)I"),
    JNI_NATIVE(addRtspServerObserver, "(Lcom/tivalcor/Oblinor/RtspServer$RtspServerObserver;)I"),
};

}  // namespace

void registerRtspServerNativeMethods(JNIEnv* env) {
    LocalRef<jclass> clazz(env, findClass(env, kRtspServerClass));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kLog, "can't found RtspServer class.");
        return;
    }
    if (env->RegisterNatives(clazz.get(), kRtspServerMethods, std::size(kRtspServerMethods)) < 0) {
        clearException(env);
        OBLINOR_LOG(LOG_LEVEL_ERROR, kLog, "Register native methods of RtspServer failed.");
    }
}

void unregisterRtspServerNativeMethods(JNIEnv* env) {
    LocalRef<jclass> clazz(env, findClass(env, kRtspServerClass));
    if (clazz) env->UnregisterNatives(clazz.get());
}

}  // namespace Oblinor::jni
