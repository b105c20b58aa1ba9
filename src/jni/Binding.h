// What the binding's sources offer each other beyond their own headers: the
// natives of each Java class, which JNI_OnLoad registers and JNI_OnUnload
// unregisters (on the loading thread), and the two exported bridge removers.
#pragma once

#include <jni.h>

#include <cstddef>

#include "engine/Log.h"

extern "C" {
// Drops the observer bridge kept for an RtspServer / RtspClient handle. The
// bridge stops calling Java at once; without the object at hand its memory
// cannot be known unused, so it stays (see BridgeTable::closeForGood).
JNIEXPORT void deleteRtspServerObserver(jlong handle);
JNIEXPORT void deleteRtspClientObserver(jlong handle);
}

namespace Oblinor::jni {

// The natives of one Java class, with the lines to log (level 2, under `log`)
// when the class is missing or RegisterNatives refuses them.
struct NativeMethods {
    const char* className;
    const JNINativeMethod* methods;
    std::size_t count;
    const LogSource* log;
    const char* classMissing;
    const char* refused;
};

const NativeMethods& engineNatives();
const NativeMethods& controllerNatives();
const NativeMethods& rtspServerNatives();
const NativeMethods& rtspClientNatives();

}  // namespace Oblinor::jni
