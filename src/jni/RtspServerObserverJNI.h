// The bridge from an RtspServer's observer interface to a Java
// RtspServer$RtspServerObserver, one per server handle (see ObserverBridge.h).
// Called on the streaming library's threads, each attached for the call.
//
// A Java callback may release its own server, and so free this bridge, while
// the bridge is inside that very call: after the Java call returns, a method
// here uses only its stack.
#pragma once

#include "Oblinor/RtspServer.h"
#include "jni/ObserverBridge.h"

namespace Oblinor::jni {

class RtspServerObserverJNI final : public RtspServerObserver {
public:
    void onStartVideoStream(const RtspServer* server) override;
    void onStopVideoStream(const RtspServer* server) override;
    void onStartAudioStream(const RtspServer* server) override;
    void onStopAudioStream(const RtspServer* server) override;
    void onVideoKeyframeRequest(const RtspServer* server) override;
    void onVideoBitrateChange(const RtspServer* server, const int& bitrate) override;

    // The Java observer called now; closed when the server's handle is released.
    ObserverSlot slot;

private:
    void callVoid(const JavaMethod& method, int line);
};

}  // namespace Oblinor::jni
