// The engine observer bridge: device events delivered to the Java
// Engine$EngineObserver (see EngineObserverJNI.cpp).
#pragma once

#include <jni.h>

#include "Oblinor/Engine.h"

namespace Oblinor::jni {

// Makes `observer` (not null) the Java observer that the process's one bridge
// calls, and returns that bridge (see soleBridge in ObserverBridge.h).
EngineObserver* useJavaEngineObserver(JNIEnv* env, jobject observer);

}  // namespace Oblinor::jni
