// The parts of the observer bridges (see ObserverBridge.h).
#include "jni/ObserverBridge.h"

namespace Oblinor::jni {

// Keeps a Java observer alive beyond the native call that supplied it, using a global reference,
// and prepares calls to it from native threads.
JavaObserver::JavaObserver(JNIEnv* env, jobject object)
    : observer(object != nullptr ? env->NewGlobalRef(object) : nullptr) {}

JavaObserver::~JavaObserver() {
    if (observer == nullptr) return;
    AttachCurrentThreadIfNeeded guard;
    if (JNIEnv* env = guard.env()) env->DeleteGlobalRef(observer);
}

ObserverCall::ObserverCall(const ObserverSlot& slot, const LogSource& logSource, int logLine,
                           const JavaMethod& javaMethod)
    : target(slot.get()), source(logSource), line(logLine), method(javaMethod) {
    // Warns only when the method is the sole thing lacking; a slot without an observer stays
    // silent.
    if (target != nullptr && guard.env() != nullptr && method.id == nullptr) {
        writeLog(LOG_LEVEL_WARNING, source, line, "Get method failed.");
    }
}

}  // namespace Oblinor::jni
