// The natives of com.tivalcor.Oblinor.RtspClient and its observer bridge.
//
// Threads: the natives run on the calling Java thread, each holding its client
// (rtspClientHandles) for its own length. Stream descriptions and frames reach
// the bridge on the streaming library's threads, onConnected and
// onConnectError on the engine's task-queue thread; each call attaches its
// thread for the call's length. One bridge per client handle, kept in
// rtspClientObservers from the first addRtspClientObserver until the handle is
// released; a new Java observer replaces the old one inside it.
#include <jni.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Oblinor/RtspClient.h"
#include "engine/Log.h"
#include "jni/Binding.h"
#include "jni/JniSupport.h"
#include "jni/RtspClientObserverJNI.h"

namespace Oblinor::jni {
namespace {

constexpr const LogSource& kLog = kRtspClientJniLog;
constexpr const char* kRtspClientClass = "com/tivalcor/Oblinor/RtspClient";

}  // namespace

void RtspClientObserverJNI::onVideoStreamConfig(const RtspClient*, const int& width, const int& height,
                                                const int& frameRate, const std::string& codec) {
    streamConfig("onVideoStreamConfig", __LINE__, width, height, frameRate, codec);
}

void RtspClientObserverJNI::onVideoFrame(const RtspClient*, const uint8_t* data, const unsigned int& size,
                                         const bool& frameFlag, uint64_t /*timestamp*/) {
    ObserverCall call(slot, kLog, __LINE__, "onVideoFrame", "([BIZ)V");
    if (!call.ready()) return;
    OBLINOR_LOG(LOG_LEVEL_INFO, kLog, "Get video frame length", size);
    JNIEnv* env = call.env();
    LocalRef<jbyteArray> array(env, copyFrame(env, data, size));
    if (!array) return;
    env->CallVoidMethod(call.observer().object(), call.id(), array.get(), static_cast<jint>(size),
                        frameFlag ? JNI_TRUE : JNI_FALSE);
    call.threw();
}

void RtspClientObserverJNI::onAudioStreamConfig(const RtspClient*, const int& sampleRate, const int& channel,
                                                const int& depth, const std::string& codec) {
    streamConfig("onAudioStreamConfig", __LINE__, sampleRate, channel, depth, codec);
}

void RtspClientObserverJNI::onAudioFrame(const RtspClient*, const uint8_t* data, const unsigned int& size,
                                         uint64_t /*timestamp*/) {
    ObserverCall call(slot, kLog, __LINE__, "onAudioFrame", "([BI)V");
    if (!call.ready()) return;
    JNIEnv* env = call.env();
    LocalRef<jbyteArray> array(env, copyFrame(env, data, size));
    if (!array) return;
    env->CallVoidMethod(call.observer().object(), call.id(), array.get(), static_cast<jint>(size));
    call.threw();
}

void RtspClientObserverJNI::onConnectError(const RtspClient*, const std::string& error) {
    ObserverCall call(slot, kLog, __LINE__, "onConnectError", "(Ljava/lang/String;)V");
    if (!call.ready()) return;
    JNIEnv* env = call.env();
    LocalRef<jstring> text(env, toJava(env, error));
    env->CallVoidMethod(call.observer().object(), call.id(), text.get());
    call.threw();
}

void RtspClientObserverJNI::onConnected(const RtspClient*) {
    ObserverCall call(slot, kLog, __LINE__, "onConnected", "()V");
    if (!call.ready()) return;
    call.env()->CallVoidMethod(call.observer().object(), call.id());
    call.threw();
}

void RtspClientObserverJNI::streamConfig(const char* name, int line, int first, int second, int third,
                                         const std::string& codec) {
    ObserverCall call(slot, kLog, line, name, "(IIILjava/lang/String;)V");
    if (!call.ready()) return;
    JNIEnv* env = call.env();
    LocalRef<jstring> text(env, toJava(env, codec));
    env->CallVoidMethod(call.observer().object(), call.id(), static_cast<jint>(first), static_cast<jint>(second),
                        static_cast<jint>(third), text.get());
    call.threw();
}

jbyteArray RtspClientObserverJNI::copyFrame(JNIEnv* env, const uint8_t* data, unsigned int size) {
    if (size > static_cast<unsigned int>(INT_MAX)) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "frame of ", size, " bytes dropped: too large for Java");
        return nullptr;
    }
    const auto length = static_cast<jsize>(size);
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) {
        clearException(env);
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "frame of ", size, " bytes dropped: no Java array");
        return nullptr;
    }
    if (length > 0) env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(data));
    return array;
}

namespace {

// rtspClientObservers: handle → bridge; `mutex` guards the map.
struct ObserverMap {
    std::mutex mutex;
    std::map<jlong, std::shared_ptr<RtspClientObserverJNI>> bridges;
};

ObserverMap& rtspClientObservers() {
    // Never destroyed: static destruction at exit must not call into the VM.
    static auto* map = new ObserverMap;
    return *map;
}

// The client of `thiz`, held for the caller's native call (see HandleTable).
std::shared_ptr<RtspClient> getNativeRtspClientPtr(JNIEnv* env, jobject thiz) {
    jlong handle = 0;
    if (!JNI_READ_HANDLE(env, thiz, kLog, "RtspClient class not found", handle)) return nullptr;
    return rtspClientHandles().find(handle);
}

std::shared_ptr<RtspClient> clientFor(JNIEnv* env, jobject thiz) {
    std::shared_ptr<RtspClient> client = getNativeRtspClientPtr(env, thiz);
    if (client == nullptr) OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "native RtspClient is null");
    return client;
}

}  // namespace

HandleTable<RtspClient>& rtspClientHandles() {
    static auto* table = new HandleTable<RtspClient>;
    return *table;
}

std::shared_ptr<void> takeRtspClientObserver(jlong handle) {
    std::shared_ptr<RtspClientObserverJNI> bridge;
    {
        ObserverMap& map = rtspClientObservers();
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

JNIEXPORT void deleteRtspClientObserver(jlong handle) {
    // Without its client at hand the bridge's memory cannot be known unused:
    // it is closed, and its memory stays for the client that may still call it.
    std::shared_ptr<void> bridge = takeRtspClientObserver(handle);
    if (bridge) new std::shared_ptr<void>(std::move(bridge));
}

JNIEXPORT jint startRtspClient(JNIEnv* env, jobject thiz, jstring url, jboolean flag) {
    std::shared_ptr<RtspClient> client = clientFor(env, thiz);
    if (client == nullptr) return -1;
    if (url == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "startRtspClient url is null");
        return -1;
    }
    return client->start(toNative(env, url), flag != JNI_FALSE);
}

JNIEXPORT jint stopRtspClient(JNIEnv* env, jobject thiz) {
    std::shared_ptr<RtspClient> client = clientFor(env, thiz);
    if (client == nullptr) return -1;
    return client->stop();
}

JNIEXPORT jint addRtspClientObserver(JNIEnv* env, jobject thiz, jobject observer) {
    std::shared_ptr<RtspClient> client = clientFor(env, thiz);
    if (client == nullptr) return -1;
    if (observer == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "addRtspClientObserver observer is null");
        return -1;
    }
    LocalRef<jclass> clazz(env, env->GetObjectClass(observer));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get observer class failed");
        return -1;
    }
    auto target = std::make_shared<const JavaObserver>(env, observer, std::initializer_list<jclass>{clazz.get()});
    std::shared_ptr<RtspClientObserverJNI> bridge;
    {
        ObserverMap& map = rtspClientObservers();
        std::lock_guard<std::mutex> lock(map.mutex);
        std::shared_ptr<RtspClientObserverJNI>& entry = map.bridges[pointerToHandle(client.get())];
        if (!entry) entry = std::make_shared<RtspClientObserverJNI>();
        bridge = entry;
    }
    bridge->slot.set(std::move(target));
    return client->addObserver(bridge.get());
}

}  // extern "C"

namespace Oblinor::jni {
namespace {

const JNINativeMethod kRtspClientMethods[] = {
    JNI_NATIVE(startRtspClient, "(Ljava/lang/String;Z)I"),
    JNI_NATIVE(stopRtspClient, "()I"),
    JNI_NATIVE(addRtspClientObserver, "(Lcom/tivalcor/Oblinor/RtspClient$RtspClientObserver;)I"),
};

}  // namespace

void registerRtspClientNativeMethods(JNIEnv* env) {
    LocalRef<jclass> clazz(env, findClass(env, kRtspClientClass));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kLog, "can't found RtspClient class.");
        return;
    }
    if (env->RegisterNatives(clazz.get(), kRtspClientMethods, std::size(kRtspClientMethods)) < 0) {
        clearException(env);
        OBLINOR_LOG(LOG_LEVEL_ERROR, kLog, "Register native methods of RtspClient failed.");
    }
}

void unregisterRtspClientNativeMethods(JNIEnv* env) {
    LocalRef<jclass> clazz(env, findClass(env, kRtspClientClass));
    if (clazz) env->UnregisterNatives(clazz.get());
}

}  // namespace Oblinor::jni
