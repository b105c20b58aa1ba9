// The binding's shared JNI helpers (see JniSupport.h).
#include "jni/JniSupport.h"

#include <vector>

extern "C" {
// Moves values between native code and Java through the calling thread's JNIEnv, with g_jvm as the
// only state shared between calls. Text passes through code points: toNative joins UTF-16 units
// and has appendUtf8 encode them, while toJava runs decodeUtf8 and then appendUtf16. The getField
// and setField overloads look a field up by name on each call through fieldId. A failed lookup is
// cleared before null is returned, because most JNI functions must not be called while an
// exception is pending; callers therefore test the result, not the exception state.
JNIEXPORT JavaVM* g_jvm = nullptr;
}

namespace Oblinor::jni {

JNIEnv* GetEnv(JavaVM* vm) {
    JNIEnv* env = nullptr;
    if (vm == nullptr) return nullptr;
    // A thread that the VM does not know gives JNI_EDETACHED, so null is an ordinary answer here
    // and is what makes the guard below attach.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK) return nullptr;
    return env;
}

AttachCurrentThreadIfNeeded::AttachCurrentThreadIfNeeded() {
    if (g_jvm == nullptr) return;
    environment = GetEnv(g_jvm);
    // Leaves attached false, so the destructor does not detach a thread that the VM or an outer
    // guard attached and whose environment is still in use.
    if (environment != nullptr) return;
    void* env = nullptr;
#ifdef __ANDROID__
    // Android declares the out argument as JNIEnv**.
    attached = g_jvm->AttachCurrentThread(reinterpret_cast<JNIEnv**>(&env), nullptr) == JNI_OK;
#else
    attached = g_jvm->AttachCurrentThread(&env, nullptr) == JNI_OK;
#endif
    if (attached) environment = static_cast<JNIEnv*>(env);
}

AttachCurrentThreadIfNeeded::~AttachCurrentThreadIfNeeded() {
    // Detaching frees the thread's remaining local references, so a LocalRef made under this guard
    // must be destroyed before it.
    if (attached) g_jvm->DetachCurrentThread();
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point up to U+10FFFF that is not a surrogate. The lead byte gives the length and
// the top bits, each later byte six more: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendUtf16(std::vector<jchar>& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<jchar>(c));
    } else {
        // Taking 0x10000 away leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600,
        // which gives D83D and DE00.
        c -= 0x10000;
        out.push_back(static_cast<jchar>(0xD800 + (c >> 10)));
        out.push_back(static_cast<jchar>(0xDC00 + (c & 0x3FF)));
    }
}

// Decodes one well-formed UTF-8 sequence at `i` (RFC 3629: no overlong forms,
// no surrogates, nothing above U+10FFFF); an ill-formed one yields U+FFFD and
// skips its maximal invalid prefix, as Unicode recommends.
char32_t decodeUtf8(const std::string& text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i++);
    if (lead < 0x80) return lead;
    int length;
    char32_t c;
    // The range allowed for the next continuation byte. Some leads narrow it for the first one
    // only; the loop widens it again afterwards.
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 fall through to the replacement, since they could only begin overlong forms of
    // ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 2;
        c = lead & 0x0F;
        // E0 followed by less than A0 would be overlong, and ED followed by more than 9F would
        // encode a surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 3;
        c = lead & 0x07;
        // F0 followed by less than 90 would be overlong, and F4 followed by more than 8F would
        // pass U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return kReplacement;
    }
    for (int k = 0; k < length; ++k) {
        if (i >= text.size()) return kReplacement;
        const unsigned char next = byte(i);
        // The rejected byte is not consumed and is decoded next as a lead of its own: E2 41 gives
        // U+FFFD and then "A". The lead was already passed, so the loop in toJava still advances.
        if (next < low || next > high) return kReplacement;
        low = 0x80;
        high = 0xBF;
        c = (c << 6) | (next & 0x3F);
        ++i;
    }
    return c;
}

}  // namespace

std::string toNative(JNIEnv* env, jstring text) {
    std::string out;
    if (text == nullptr) return out;
    const jsize length = env->GetStringLength(text);
    if (length <= 0) return out;
    std::vector<jchar> units(static_cast<std::size_t>(length));
    // Copies the UTF-16 units because GetStringUTFChars returns modified UTF-8, which writes
    // U+0000 as C0 80 and a supplementary character as two encoded surrogates.
    env->GetStringRegion(text, 0, length, units.data());
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. A high surrogate in last
        // place fails the bounds test and is replaced below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        appendUtf8(out, c);
    }
    return out;
}

jstring toJava(JNIEnv* env, const std::string& text) {
    std::vector<jchar> units;
    // Enough for any input: a sequence of up to three bytes yields one unit, four bytes yield two,
    // and an ill-formed prefix yields one.
    units.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) appendUtf16(units, decodeUtf8(text, i));
    jstring result = env->NewString(units.data(), static_cast<jsize>(units.size()));
    if (result == nullptr) clearException(env);  // OutOfMemoryError
    return result;
}

bool clearException(JNIEnv* env) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionClear();
    return true;
}

bool catchJavaException(JNIEnv* env, const LogSource& source, int line, const char* what) {
    if (!env->ExceptionCheck()) return false;
    jthrowable thrown = env->ExceptionOccurred();
    // Must come before the lookups and the call below, which are not allowed while the exception
    // is pending; thrown still refers to the object.
    env->ExceptionClear();
    std::string description = "an exception";
    if (thrown != nullptr) {
        LocalRef<jclass> clazz(env, env->GetObjectClass(thrown));
        jmethodID toString = findMethod(env, clazz.get(), "toString", "()Ljava/lang/String;");
        if (toString != nullptr) {
            LocalRef<jstring> text(env, static_cast<jstring>(env->CallObjectMethod(thrown, toString)));
            // toString can throw as well. That second exception is cleared first, and the general
            // description is then kept.
            if (!clearException(env) && text) description = toNative(env, text.get());
        }
        env->DeleteLocalRef(thrown);
    }
    writeLog(LOG_LEVEL_WARNING, source, line, what, " threw ", description);
    return true;
}

jfieldID handleField(JNIEnv* env, jobject object, const LogSource& source, int line, const char* classMessage) {
    if (object == nullptr) {
        writeLog(LOG_LEVEL_WARNING, source, line, classMessage);
        return nullptr;
    }
    LocalRef<jclass> clazz(env, env->GetObjectClass(object));
    if (!clazz) {
        writeLog(LOG_LEVEL_WARNING, source, line, classMessage);
        return nullptr;
    }
    jfieldID id = env->GetFieldID(clazz.get(), "nativeImpl", "J");
    if (id == nullptr) {
        clearException(env);
        writeLog(LOG_LEVEL_WARNING, source, line, "get nativeImpl field failed.");
    }
    return id;
}

bool readHandle(JNIEnv* env, jobject object, const LogSource& source, int line, const char* classMessage,
                jlong& handle) {
    // A false result thus leaves 0 in handle. A true result can also carry 0, as the field's value
    // is not examined.
    handle = 0;
    jfieldID id = handleField(env, object, source, line, classMessage);
    if (id == nullptr) return false;
    handle = env->GetLongField(object, id);
    return true;
}

namespace {

jfieldID fieldId(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    if (clazz == nullptr) return nullptr;
    // The signature takes part in the lookup, so a field with this name but another type counts as
    // missing.
    jfieldID id = env->GetFieldID(clazz, name, signature);
    if (id == nullptr) clearException(env);
    return id;
}

}  // namespace

bool getField(JNIEnv* env, jclass clazz, jobject object, const char* name, bool& value) {
    jfieldID id = fieldId(env, clazz, name, "Z");
    if (id == nullptr || object == nullptr) return false;
    value = env->GetBooleanField(object, id) != JNI_FALSE;
    return true;
}

bool getField(JNIEnv* env, jclass clazz, jobject object, const char* name, int& value) {
    jfieldID id = fieldId(env, clazz, name, "I");
    if (id == nullptr || object == nullptr) return false;
    value = env->GetIntField(object, id);
    return true;
}

bool getField(JNIEnv* env, jclass clazz, jobject object, const char* name, int64_t& value) {
    jfieldID id = fieldId(env, clazz, name, "J");
    if (id == nullptr || object == nullptr) return false;
    value = env->GetLongField(object, id);
    return true;
}

bool getField(JNIEnv* env, jclass clazz, jobject object, const char* name, std::string& value) {
    jfieldID id = fieldId(env, clazz, name, "Ljava/lang/String;");
    if (id == nullptr || object == nullptr) return false;
    LocalRef<jstring> text(env, static_cast<jstring>(env->GetObjectField(object, id)));
    // A null Java string leaves the record's value as it was.
    if (text) value = toNative(env, text.get());
    return true;
}

bool setField(JNIEnv* env, jclass clazz, jobject object, const char* name, bool value) {
    jfieldID id = fieldId(env, clazz, name, "Z");
    if (id == nullptr || object == nullptr) return false;
    env->SetBooleanField(object, id, value ? JNI_TRUE : JNI_FALSE);
    return true;
}

bool setField(JNIEnv* env, jclass clazz, jobject object, const char* name, int value) {
    jfieldID id = fieldId(env, clazz, name, "I");
    if (id == nullptr || object == nullptr) return false;
    env->SetIntField(object, id, value);
    return true;
}

bool setField(JNIEnv* env, jclass clazz, jobject object, const char* name, int64_t value) {
    jfieldID id = fieldId(env, clazz, name, "J");
    if (id == nullptr || object == nullptr) return false;
    env->SetLongField(object, id, static_cast<jlong>(value));
    return true;
}

bool setField(JNIEnv* env, jclass clazz, jobject object, const char* name, const std::string& value) {
    jfieldID id = fieldId(env, clazz, name, "Ljava/lang/String;");
    if (id == nullptr || object == nullptr) return false;
    LocalRef<jstring> text(env, toJava(env, value));
    env->SetObjectField(object, id, text.get());
    return true;
}

// A non-null result is a new local reference for the caller to release. Null means either that the
// field was not found or that it holds null.
jobject getObjectField(JNIEnv* env, jclass clazz, jobject object, const char* name, const char* signature) {
    jfieldID id = fieldId(env, clazz, name, signature);
    if (id == nullptr || object == nullptr) return nullptr;
    return env->GetObjectField(object, id);
}

bool setObjectField(JNIEnv* env, jclass clazz, jobject object, const char* name, const char* signature,
                    jobject value) {
    jfieldID id = fieldId(env, clazz, name, signature);
    if (id == nullptr || object == nullptr) return false;
    env->SetObjectField(object, id, value);
    return true;
}

jobject newObject(JNIEnv* env, jclass clazz) {
    if (clazz == nullptr) return nullptr;
    jmethodID constructor = findMethod(env, clazz, "<init>", "()V");
    if (constructor == nullptr) return nullptr;
    jobject object = env->NewObject(clazz, constructor);
    if (object == nullptr) clearException(env);
    return object;
}

// On a thread attached from native code, FindClass searches the system class loader, which does
// not see an Android app's own classes.
jclass findClass(JNIEnv* env, const char* name) {
    jclass clazz = env->FindClass(name);
    if (clazz == nullptr) clearException(env);
    return clazz;
}

jmethodID findMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature) {
    // Accepting null lets catchJavaException pass on the result of GetObjectClass without a test
    // of its own.
    if (clazz == nullptr) return nullptr;
    jmethodID id = env->GetMethodID(clazz, name, signature);
    if (id == nullptr) clearException(env);
    return id;
}

}  // namespace Oblinor::jni
