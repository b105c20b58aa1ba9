// The natives of com.tivalcor.Oblinor.RtspServer.
//
// Threads: the natives run on the calling Java thread, each holding its server
// (handles<RtspServer>) for its own length, so that a release on another
// thread never frees the server under it. The server's observer is its
// handle's RtspServerObserverJNI, from the first addRtspServerObserver until
// the handle is released.
#include <jni.h>

#include <iterator>
#include <memory>
#include <string>

#include "Oblinor/RtspServer.h"
#include "engine/Log.h"
#include "jni/Binding.h"
#include "jni/HandleTable.h"
#include "jni/JniRecords.h"
#include "jni/JniSupport.h"
#include "jni/ObserverBridge.h"
#include "jni/RtspServerObserverJNI.h"

namespace Oblinor::jni {
namespace {

// Lets Java start, stop, feed and observe an RTSP server. Each registered native first gets its
// server from serverFor and returns -1, or null in getUrl, when there is none; it then checks and
// converts its arguments and passes on to the server. The two pushes share pushFrame, which lends
// the Java array's bytes to the server for the length of the call. The method table at the end
// ties the functions to their Java signatures, and rtspServerNatives hands it out with the class
// name and the log texts.
constexpr const LogSource& kLog = kRtspServerJniLog;
constexpr const char* kRtspServerClass = "com/tivalcor/Oblinor/RtspServer";

// The server of `thiz`, held for the caller's native call (see HandleTable).
std::shared_ptr<RtspServer> serverFor(JNIEnv* env, jobject thiz) {
    std::shared_ptr<RtspServer> server =
        handles<RtspServer>().find(env, thiz, kLog, __LINE__, "RtspServer class not found");
    // Logged here once for all the natives, so that they only have to return their failure value.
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
    // The array may be larger than the frame: with a reused buffer of 4096 bytes and a size of
    // 1200, the first 1200 are pushed. A size of 0 passes too, while -1 or 4097 is refused before
    // native code could read past the end.
    if (size < 0 || size > length) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, native, " size ", size, " outside the frame of ", length, " bytes");
        return -1;
    }
    // The VM may pin the array or hand out a copy; either way the elements must be released on
    // each path that got them.
    jbyte* bytes = env->GetByteArrayElements(frame, nullptr);
    if (bytes == nullptr) {
        // Clears the pending OutOfMemoryError, so that Java sees the -1 and no exception.
        clearException(env);
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, native, " frame elements not available");
        return -1;
    }
    const int count = size;
    const int result = push(*server, reinterpret_cast<const uint8_t*>(bytes), count);
    // JNI_ABORT frees a copy without writing it back to the array. It must come after the push,
    // because `bytes` is invalid from here on.
    env->ReleaseByteArrayElements(frame, bytes, JNI_ABORT);
    return result;
}

}  // namespace
}  // namespace Oblinor::jni

using namespace Oblinor;
using namespace Oblinor::jni;

extern "C" {

// Takes the handle itself instead of a Java object, and is absent from the method table below, so
// it is not registered as a Java native there.
JNIEXPORT void deleteRtspServerObserver(jlong handle) { bridgesOf<RtspServerObserverJNI>().closeForGood(handle); }

// Only a missing server or session name stops the start here. A null configuration object is
// logged, and the server is then started with the default-constructed values, whether or not that
// stream is enabled.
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
    // GetObjectClass must not be given null, so a null configuration yields a null class and takes
    // the same branch as a failed lookup.
    LocalRef<jclass> audioClass(env, audioConfig != nullptr ? env->GetObjectClass(audioConfig) : nullptr);
    if (!audioClass) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get AudioStreamConfiguration class failed.");
    } else {
        readFields(env, audioClass.get(), audioConfig, kAudioStreamConfigurationFields, audio);
    }
    VideoStreamConfiguration video;
    LocalRef<jclass> videoClass(env, videoConfig != nullptr ? env->GetObjectClass(videoConfig) : nullptr);
    if (!videoClass) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get VideoStreamConfiguration class failed.");
    } else {
        readFields(env, videoClass.get(), videoConfig, kVideoStreamConfigurationFields, video);
    }
    const int portNumber = port;
    // Compared with JNI_FALSE, so that any non-zero jboolean counts as true.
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
    // A non-zero result means that there is no URL to give; Java gets null for this just as for a
    // missing server.
    if (server->getUrl(url) != 0) return nullptr;
    return toJava(env, url);
}

JNIEXPORT jint pushVideoFrame(JNIEnv* env, jobject thiz, jbyteArray frame, jint size) {
    return pushFrame(env, thiz, frame, size, "pushVideoFrame",
                     [](RtspServer& server, const uint8_t* data, const int& count) {
                         // The Java method has no timestamp parameter, so the server gets 0 with
                         // every frame.
                         return server.pushVideoFrame(data, count, 0);
                     });
}

JNIEXPORT jint pushAudioFrame(JNIEnv* env, jobject thiz, jbyteArray frame, jint size) {
    return pushFrame(env, thiz, frame, size, "pushAudioFrame",
                     [](RtspServer& server, const uint8_t* data, const int& count) {
                         return server.pushAudioFrame(data, count, 0);
                     });
}

// Null is refused with -1 and leaves the current observer in place, so this native cannot be used
// to remove one.
JNIEXPORT jint addRtspServerObserver(JNIEnv* env, jobject thiz, jobject observer) {
    std::shared_ptr<RtspServer> server = serverFor(env, thiz);
    if (server == nullptr) return -1;
    if (observer == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "addRtspServerObserver observer is null");
        return -1;
    }
    return setJavaObserver<RtspServerObserverJNI>(env, *server, observer);
}

}  // extern "C"

namespace Oblinor::jni {
namespace {

// Each signature must match the Java declaration exactly, or registration fails. "([BI)I" stands
// for a byte[] and an int, returning an int; the env and thiz parameters are not part of it.
// Change a native's parameters, its signature here and its Java declaration together.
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

const NativeMethods& rtspServerNatives() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. std::size takes the count from the table, six entries now, so a new row needs
    // no other change here.
    static const NativeMethods natives{kRtspServerClass,
                                       kRtspServerMethods,
                                       std::size(kRtspServerMethods),
                                       &kLog,
                                       "can't found RtspServer class.",
                                       "Register native methods of RtspServer failed."};
    return natives;
}

}  // namespace Oblinor::jni
