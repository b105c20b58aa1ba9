// The RTSP client observer bridge (see RtspClientObserverJNI.h).
#include "jni/RtspClientObserverJNI.h"

#include <climits>

#include "engine/Log.h"

namespace Oblinor::jni {
namespace {

// Turns each event of an RTSP client into one call of a Java method. Every callback opens an
// ObserverCall on the bridge's slot, returns if it is not ready, converts its arguments to Java
// types, makes the Java call and then asks threw() about it. The stream descriptions share
// streamConfig and the frames share copyFrame, so these helpers hold the conversion rules. The
// client pointer and the timestamps are not passed on to Java.
constexpr LogSource kLog{kRtspClientJniLog.tag, "src/jni/RtspClientObserverJNI"};

const RtspClientObserverClass& javaInterface() { return javaClasses().rtspClientObserver; }

}  // namespace

void RtspClientObserverJNI::onVideoStreamConfig(const RtspClient*, const int& width, const int& height,
                                                const int& frameRate, const std::string& codec) {
    // __LINE__ is taken here, so that the line given to ObserverCall is that of this callback and
    // not one inside the shared helper.
    streamConfig(javaInterface().onVideoStreamConfig, __LINE__, width, height, frameRate, codec);
}

void RtspClientObserverJNI::onVideoFrame(const RtspClient*, const uint8_t* data, const unsigned int& size,
                                         const bool& frameFlag, uint64_t /*timestamp*/) {
    ObserverCall call(slot, kLog, __LINE__, javaInterface().onVideoFrame);
    if (!call.ready()) return;
    OBLINOR_LOG(LOG_LEVEL_INFO, kLog, "Get video frame length", size);
    JNIEnv* env = call.env();
    // Declared after `call`, so it is destroyed first, while `call` and its env still exist. An
    // explicit release matters on a streaming thread, which has no return to Java that would free
    // its local references.
    LocalRef<jbyteArray> array(env, copyFrame(env, data, size));
    if (!array) return;
    // The cast keeps the value, since copyFrame has refused sizes above INT_MAX. The size passed
    // equals the array's length.
    env->CallVoidMethod(call.object(), call.id(), array.get(), static_cast<jint>(size),
                        frameFlag ? JNI_TRUE : JNI_FALSE);
    call.threw();
}

void RtspClientObserverJNI::onAudioStreamConfig(const RtspClient*, const int& sampleRate, const int& channel,
                                                const int& depth, const std::string& codec) {
    streamConfig(javaInterface().onAudioStreamConfig, __LINE__, sampleRate, channel, depth, codec);
}

void RtspClientObserverJNI::onAudioFrame(const RtspClient*, const uint8_t* data, const unsigned int& size,
                                         uint64_t /*timestamp*/) {
    ObserverCall call(slot, kLog, __LINE__, javaInterface().onAudioFrame);
    if (!call.ready()) return;
    JNIEnv* env = call.env();
    LocalRef<jbyteArray> array(env, copyFrame(env, data, size));
    if (!array) return;
    env->CallVoidMethod(call.object(), call.id(), array.get(), static_cast<jint>(size));
    call.threw();
}

void RtspClientObserverJNI::onConnectError(const RtspClient*, const std::string& error) {
    ObserverCall call(slot, kLog, __LINE__, javaInterface().onConnectError);
    if (!call.ready()) return;
    JNIEnv* env = call.env();
    LocalRef<jstring> text(env, toJava(env, error));
    env->CallVoidMethod(call.object(), call.id(), text.get());
    call.threw();
}

void RtspClientObserverJNI::onConnected(const RtspClient*) {
    ObserverCall call(slot, kLog, __LINE__, javaInterface().onConnected);
    if (!call.ready()) return;
    call.env()->CallVoidMethod(call.object(), call.id());
    call.threw();
}

// Both descriptions are three ints and a text: 1920, 1080, 30 for video, or 44100, 2, 16 for
// audio. The Java method must take exactly these, because CallVoidMethod does not check its
// variable arguments.
void RtspClientObserverJNI::streamConfig(const JavaMethod& method, int line, int first, int second, int third,
                                         const std::string& codec) {
    ObserverCall call(slot, kLog, line, method);
    if (!call.ready()) return;
    JNIEnv* env = call.env();
    LocalRef<jstring> text(env, toJava(env, codec));
    env->CallVoidMethod(call.object(), call.id(), static_cast<jint>(first), static_cast<jint>(second),
                        static_cast<jint>(third), text.get());
    call.threw();
}

jbyteArray RtspClientObserverJNI::copyFrame(JNIEnv* env, const uint8_t* data, unsigned int size) {
    // A jsize is a signed 32-bit number: 2147483647 still passes, while 2147483648 would turn into
    // a negative length.
    if (size > static_cast<unsigned int>(INT_MAX)) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "frame of ", size, " bytes dropped: too large for Java");
        return nullptr;
    }
    const auto length = static_cast<jsize>(size);
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) {
        // A failed NewByteArray leaves an OutOfMemoryError pending, and most JNI calls are
        // forbidden until it is cleared.
        clearException(env);
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "frame of ", size, " bytes dropped: no Java array");
        return nullptr;
    }
    // An empty frame gives an empty array, not null, so Java is still called; `data` is not read
    // then.
    if (length > 0) env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(data));
    return array;
}

}  // namespace Oblinor::jni
