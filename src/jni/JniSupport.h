// The helpers that every JNI source of the binding uses: the process's Java VM,
// the attach guard for native threads, a local-reference guard, strings in real
// UTF-8 both ways, handle fields, field access by name, and the one place that
// catches a Java exception after a call into Java.
//
// Threads: everything here works on the calling thread's JNIEnv; nothing is
// shared but g_jvm, which JNI_OnLoad writes before any other use.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <utility>

#include "Oblinor/Records.h"
#include "engine/Log.h"

extern "C" {
// The Java VM that loaded the library; null before JNI_OnLoad and after JNI_OnUnload.
extern JNIEXPORT JavaVM* g_jvm;
}

namespace Oblinor::jni {

inline constexpr jint kJniVersion = JNI_VERSION_1_6;

// The calling thread's environment, or null when the thread is not attached.
JNIEnv* GetEnv(JavaVM* vm);

// Attaches the calling thread to g_jvm for the guard's lifetime when it was not
// attached yet; a thread that was attached already stays attached afterwards.
class AttachCurrentThreadIfNeeded {
public:
    AttachCurrentThreadIfNeeded();
    ~AttachCurrentThreadIfNeeded();
    AttachCurrentThreadIfNeeded(const AttachCurrentThreadIfNeeded&) = delete;
    AttachCurrentThreadIfNeeded& operator=(const AttachCurrentThreadIfNeeded&) = delete;

    // The thread's environment (null only when attaching failed).
    JNIEnv* env() const { return environment; }

private:
    bool attached = false;
    JNIEnv* environment = nullptr;
};

// Deletes one local reference when it goes out of scope.
template <typename T>
class LocalRef {
public:
    LocalRef(JNIEnv* env, T ref) : environment(env), reference(ref) {}
    ~LocalRef() {
        if (reference != nullptr) environment->DeleteLocalRef(reference);
    }
    LocalRef(LocalRef&& other) noexcept : environment(other.environment), reference(other.release()) {}
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    LocalRef& operator=(LocalRef&&) = delete;

    T get() const { return reference; }
    explicit operator bool() const { return reference != nullptr; }
    // Hands the reference over (to be returned to Java); the guard forgets it.
    T release() { return std::exchange(reference, nullptr); }

private:
    JNIEnv* environment;
    T reference;
};

// Java text to UTF-8 (characters outside the Basic Multilingual Plane become
// their 4-byte form; an unpaired surrogate becomes U+FFFD). Null gives "".
std::string toNative(JNIEnv* env, jstring text);
// UTF-8 to a new Java string (ill-formed bytes become U+FFFD). Null only when
// the VM cannot allocate it.
jstring toJava(JNIEnv* env, const std::string& text);

// A pending exception (from a failed lookup or a Java method) is cleared; when
// `source` is given it is logged once at level 3 as "<what> threw <exception>".
// Returns true when there was one.
bool clearException(JNIEnv* env);
bool catchJavaException(JNIEnv* env, const LogSource& source, int line, const char* what);

// The "nativeImpl" field of `object` ("J"), read or written; a missing class or
// field logs `classMessage` or "get nativeImpl field failed." at level 3 under
// `source` and gives false.
bool readHandle(JNIEnv* env, jobject object, const LogSource& source, int line, const char* classMessage,
                jlong& handle);
// The id of that field, or null after logging as readHandle does.
jfieldID handleField(JNIEnv* env, jobject object, const LogSource& source, int line, const char* classMessage);

template <typename T>
T* handleToPointer(jlong handle) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(handle));
}
template <typename T>
jlong pointerToHandle(const T* pointer) {
    return static_cast<jlong>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Field access by name on an object whose class is `clazz` (int64_t is a Java long). A missing field
// clears the VM's NoSuchFieldError and leaves the value as it was (get) or the
// object unchanged (set); the result says whether the field was found.
bool getField(JNIEnv* env, jclass clazz, jobject object, const char* name, bool& value);
bool getField(JNIEnv* env, jclass clazz, jobject object, const char* name, int& value);
bool getField(JNIEnv* env, jclass clazz, jobject object, const char* name, int64_t& value);
bool getField(JNIEnv* env, jclass clazz, jobject object, const char* name, std::string& value);
bool setField(JNIEnv* env, jclass clazz, jobject object, const char* name, bool value);
bool setField(JNIEnv* env, jclass clazz, jobject object, const char* name, int value);
bool setField(JNIEnv* env, jclass clazz, jobject object, const char* name, int64_t value);
bool setField(JNIEnv* env, jclass clazz, jobject object, const char* name, const std::string& value);
// An object-typed field (signature like "Lcom/tivalcor/Oblinor/Device$DeviceInformation;").
jobject getObjectField(JNIEnv* env, jclass clazz, jobject object, const char* name, const char* signature);
bool setObjectField(JNIEnv* env, jclass clazz, jobject object, const char* name, const char* signature,
                    jobject value);

// A new object of `clazz` built with its no-argument constructor, or null.
jobject newObject(JNIEnv* env, jclass clazz);
// FindClass that clears the NoClassDefFoundError of a missing class.
jclass findClass(JNIEnv* env, const char* name);
// GetMethodID that clears the NoSuchMethodError of a missing method.
jmethodID findMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature);

}  // namespace Oblinor::jni

// Log through the binding's sources with the caller's line.
#define JNI_CATCH(env, source, what) ::Oblinor::jni::catchJavaException((env), (source), __LINE__, (what))
// One entry of a registration table for the native ::name.
#define JNI_NATIVE(name, signature) \
    JNINativeMethod { const_cast<char*>(#name), const_cast<char*>(signature), reinterpret_cast<void*>(::name) }
#define JNI_READ_HANDLE(env, object, source, classMessage, handle) \
    ::Oblinor::jni::readHandle((env), (object), (source), __LINE__, (classMessage), (handle))
#define JNI_HANDLE_FIELD(env, object, source, classMessage) \
    ::Oblinor::jni::handleField((env), (object), (source), __LINE__, (classMessage))

