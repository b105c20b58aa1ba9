// The bridge from an RtspClient's observer interface to a Java
// RtspClient$RtspClientObserver. It copies every frame into a new Java array
// and every text into a new Java string, and attaches the calling thread (a
// streaming thread or the engine's task-queue thread) for each call. One
// bridge per client handle (see ObserverBridge.h).
//
// A Java callback may release its own client, and so free this bridge, while
// the bridge is inside that very call: after the Java call returns, a method
// here uses only its stack.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>

#include "Oblinor/RtspClient.h"
#include "jni/ObserverBridge.h"

namespace Oblinor::jni {

class RtspClientObserverJNI final : public RtspClientObserver {
public:
    void onVideoStreamConfig(const RtspClient* client, const int& width, const int& height, const int& frameRate,
                             const std::string& codec) override;
    void onVideoFrame(const RtspClient* client, const uint8_t* data, const unsigned int& size, const bool& frameFlag,
                      uint64_t timestamp) override;
    void onAudioStreamConfig(const RtspClient* client, const int& sampleRate, const int& channel, const int& depth,
                             const std::string& codec) override;
    void onAudioFrame(const RtspClient* client, const uint8_t* data, const unsigned int& size,
                      uint64_t timestamp) override;
    void onConnectError(const RtspClient* client, const std::string& error) override;
    void onConnected(const RtspClient* client) override;

    // The Java observer called now; closed when the client's handle is released.
    ObserverSlot slot;

private:
    void streamConfig(const JavaMethod& method, int line, int first, int second, int third, const std::string& codec);
    // A new Java array holding the frame, or null (logged) when the VM has none.
    static jbyteArray copyFrame(JNIEnv* env, const uint8_t* data, unsigned int size);
};

}  // namespace Oblinor::jni
