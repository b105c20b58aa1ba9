// The controller observer bridge: control requests from other devices
// answered by the Java ControllerObserver (see ControllerObserverJNI.cpp).
#pragma once

#include <jni.h>

#include "Oblinor/Controller.h"

namespace Oblinor::jni {

// Makes `observer` (not null) the Java observer that the process's one bridge
// calls, and returns that bridge (see soleBridge in ObserverBridge.h).
ControllerObserver* useJavaControllerObserver(JNIEnv* env, jobject observer);

}  // namespace Oblinor::jni
