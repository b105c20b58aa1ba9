// What the binding's four sources offer each other: the registration of each
// Java class's natives (called by JNI_OnLoad / JNI_OnUnload on the loading
// thread), the tables of the objects handed out to Java, and the per-handle
// RTSP observer bridges that the Engine holder takes back when it releases an
// RtspServer or RtspClient.
#pragma once

#include <jni.h>

#include <memory>

#include "Oblinor/Controller.h"
#include "Oblinor/RtspClient.h"
#include "Oblinor/RtspServer.h"
#include "jni/HandleTable.h"

extern "C" {
// Drops the observer bridge kept for an RtspServer / RtspClient handle. The
// bridge stops calling Java at once; its memory is freed once no caller can
// still reach it (see takeRtspServerObserver).
JNIEXPORT void deleteRtspServerObserver(jlong handle);
JNIEXPORT void deleteRtspClientObserver(jlong handle);
}

namespace Oblinor::jni {

void registerEngineNativeMethods(JNIEnv* env);
void registerControllerNativeMethods(JNIEnv* env);
void registerRtspServerNativeMethods(JNIEnv* env);
void registerRtspClientNativeMethods(JNIEnv* env);
void UnregisterEngineNativeMethods(JNIEnv* env);
void UnregisterControllerNativeMethods(JNIEnv* env);
void unregisterRtspServerNativeMethods(JNIEnv* env);
void unregisterRtspClientNativeMethods(JNIEnv* env);

// Removes the handle's bridge from its map and closes it (no further call
// reaches Java; the Java observer's references go once a running call ends).
// The returned object is the bridge's memory, which the server or client may
// still point to: the caller frees it only after the RTSP object is gone.
// Empty when the handle has no bridge.
std::shared_ptr<void> takeRtspServerObserver(jlong handle);
std::shared_ptr<void> takeRtspClientObserver(jlong handle);

// The objects behind the nativeImpl numbers of the Java Controller, RtspServer
// and RtspClient objects. The Engine holder adds and takes back; the natives of
// those classes find. Never destroyed: natives may run until the process ends.
HandleTable<Controller>& controllerHandles();
HandleTable<RtspServer>& rtspServerHandles();
HandleTable<RtspClient>& rtspClientHandles();

}  // namespace Oblinor::jni
