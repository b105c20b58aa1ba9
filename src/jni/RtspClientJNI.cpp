// The natives of com.tivalcor.Oblinor.RtspClient.
//
// Threads: the natives run on the calling Java thread, each holding its client
// (handles<RtspClient>) for its own length, so that a release on another
// thread never frees the client under it. The client's observer is its
// handle's RtspClientObserverJNI, from the first addRtspClientObserver until
// the handle is released.
#include <jni.h>

#include <iterator>
#include <memory>
#include <string>

#include "Oblinor/RtspClient.h"
#include "engine/Log.h"
#include "jni/Binding.h"
#include "jni/HandleTable.h"
#include "jni/JniSupport.h"
#include "jni/ObserverBridge.h"
#include "jni/RtspClientObserverJNI.h"

namespace Oblinor::jni {
namespace {

constexpr const LogSource& kLog = kRtspClientJniLog;
constexpr const char* kRtspClientClass = "com/tivalcor/Oblinor/RtspClient";

// The client of `thiz`, held for the caller's native call (see HandleTable).
std::shared_ptr<RtspClient> clientFor(JNIEnv* env, jobject thiz) {
    std::shared_ptr<RtspClient> client =
        handles<RtspClient>().find(env, thiz, kLog, __LINE__, "RtspClient class not found");
    if (client == nullptr) OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "native RtspClient is null");
    return client;
}

}  // namespace
}  // namespace Oblinor::jni

using namespace Oblinor;
using namespace Oblinor::jni;

extern "C" {

JNIEXPORT void deleteRtspClientObserver(jlong handle) { bridgesOf<RtspClientObserverJNI>().closeForGood(handle); }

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
    return setJavaObserver<RtspClientObserverJNI>(env, *client, observer);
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

const NativeMethods& rtspClientNatives() {
    static const NativeMethods natives{kRtspClientClass,
                                       kRtspClientMethods,
                                       std::size(kRtspClientMethods),
                                       &kLog,
                                       "can't found RtspClient class.",
                                       "Register native methods of RtspClient failed."};
    return natives;
}

}  // namespace Oblinor::jni
