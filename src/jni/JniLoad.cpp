// The library's load and unload entry points: the Java VM, the binding's Java
// classes (JavaClasses.h) and the natives of the four Java classes. Both run
// on the thread that loads or unloads the library, before any native and
// after the last.
#include <jni.h>

#include "engine/Log.h"
#include "jni/Binding.h"
#include "jni/JavaClasses.h"
#include "jni/JniSupport.h"

namespace Oblinor::jni {
namespace {

template <typename Use>
void forEachClass(Use use) {
    for (const NativeMethods* natives :
         {&engineNatives(), &controllerNatives(), &rtspServerNatives(), &rtspClientNatives()}) {
        use(*natives);
    }
}

void registerNatives(JNIEnv* env, const NativeMethods& natives) {
    LocalRef<jclass> clazz(env, findClass(env, natives.className));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, *natives.log, natives.classMissing);
        return;
    }
    if (env->RegisterNatives(clazz.get(), natives.methods, static_cast<jint>(natives.count)) < 0) {
        clearException(env);
        OBLINOR_LOG(LOG_LEVEL_ERROR, *natives.log, natives.refused);
    }
}

void unregisterNatives(JNIEnv* env, const NativeMethods& natives) {
    LocalRef<jclass> clazz(env, findClass(env, natives.className));
    if (clazz) env->UnregisterNatives(clazz.get());
}

}  // namespace
}  // namespace Oblinor::jni

using namespace Oblinor::jni;

extern "C" {

JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK || env == nullptr) return -1;
    g_jvm = vm;
    loadJavaClasses(env);
    forEachClass([env](const NativeMethods& natives) { registerNatives(env, natives); });
    return kJniVersion;
}

JNIEXPORT void JNI_OnUnload(JavaVM* vm, void* /*reserved*/) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK || env == nullptr) return;
    forEachClass([env](const NativeMethods& natives) { unregisterNatives(env, natives); });
    unloadJavaClasses(env);
    g_jvm = nullptr;
}

}  // extern "C"
