// The RTSP server observer bridge (see RtspServerObserverJNI.h).
#include "jni/RtspServerObserverJNI.h"

#include "engine/Log.h"

namespace Oblinor::jni {
namespace {

// Turns each event of an RTSP server into one call of a Java method. The events without a value go
// through callVoid; the bitrate change follows the same steps itself because it has an int to
// pass.
constexpr LogSource kLog{kRtspServerJniLog.tag, "src/jni/RtspServerObserverJNI"};

const RtspServerObserverClass& javaInterface() { return javaClasses().rtspServerObserver; }

}  // namespace

void RtspServerObserverJNI::onStartVideoStream(const RtspServer*) {
    callVoid(javaInterface().onStartVideoStream, __LINE__);
}

void RtspServerObserverJNI::onStopVideoStream(const RtspServer*) {
    callVoid(javaInterface().onStopVideoStream, __LINE__);
}

void RtspServerObserverJNI::onStartAudioStream(const RtspServer*) {
    callVoid(javaInterface().onStartAudioStream, __LINE__);
}

void RtspServerObserverJNI::onStopAudioStream(const RtspServer*) {
    callVoid(javaInterface().onStopAudioStream, __LINE__);
}

void RtspServerObserverJNI::onVideoKeyframeRequest(const RtspServer*) {
    callVoid(javaInterface().onVideoKeyframeRequest, __LINE__);
}

void RtspServerObserverJNI::onVideoBitrateChange(const RtspServer*, const int& bitrate) {
    ObserverCall call(slot, kLog, __LINE__, javaInterface().onVideoBitrateChange);
    if (!call.ready()) return;
    // The argument is passed through a variable argument list, so it must have the exact type that
    // the Java method declares, here a jint.
    call.env()->CallVoidMethod(call.object(), call.id(), static_cast<jint>(bitrate));
    call.threw();
}

// `method` must take no arguments and return void, since nothing is passed and CallVoidMethod does
// not check. `line` comes from the calling event, so that ObserverCall gets that place and not
// this one.
void RtspServerObserverJNI::callVoid(const JavaMethod& method, int line) {
    ObserverCall call(slot, kLog, line, method);
    if (!call.ready()) return;
    call.env()->CallVoidMethod(call.object(), call.id());
    call.threw();
}

}  // namespace Oblinor::jni
