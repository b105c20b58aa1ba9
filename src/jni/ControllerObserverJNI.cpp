// The bridge from the control server's ControllerObserver to a Java
// ControllerObserver. Called on the control server's worker threads, several
// at once; each call attaches its thread for its own length.
#include "jni/ControllerObserverJNI.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/Log.h"
#include "jni/JniRecords.h"
#include "jni/ObserverBridge.h"

namespace Oblinor::jni {
namespace {

// Turns the control server's requests into calls on a Java object and turns the Java answers back
// into ints and strings. An override names its Java method and passes its arguments to callInt or
// callText, which open an ObserverCall on the shared slot, convert the arguments through
// JavaArguments, call Java and check for an exception before they use the result.
// onGetRtspServerUrl makes its call itself because its answer is an array of records. The
// configuration and upgrade requests are refused with -1 and never reach Java. No override keeps
// state of its own, so the slot is what concurrent calls share.
constexpr LogSource kLog{kEngineJniLog.tag, "src/jni/ControllerObserverJNI"};

const ControllerObserverClass& javaInterface() { return javaClasses().controllerObserver; }

// The arguments of one Java call: texts become new Java strings, deleted with
// this object; ints and booleans pass as they are.
class JavaArguments {
public:
    // The fold adds the arguments from left to right, so their order here must be that of the Java
    // method's parameters. The static type picks the overload: a string literal would go to
    // add(bool), not to the std::string one, because a pointer converts to bool first.
    template <typename... Arguments>
    JavaArguments(JNIEnv* env, const Arguments&... arguments) : env(env) {
        (add(arguments), ...);
    }
    // Runs after the Java call, so the strings stay valid throughout it. DeleteLocalRef is among
    // the JNI functions allowed while an exception is pending.
    ~JavaArguments() {
        for (jobject text : texts) {
            if (text != nullptr) env->DeleteLocalRef(text);
        }
    }
    JavaArguments(const JavaArguments&) = delete;
    JavaArguments& operator=(const JavaArguments&) = delete;

    // The array belongs to this object and is good only while it lives. JNI reads it without a
    // count or types, so a missing or misplaced value is not detected here.
    const jvalue* get() const { return values.data(); }

private:
    void add(const std::string& text) {
        jvalue value;
        value.l = toJava(env, text);
        // Kept a second time because a jvalue does not record which of its members is set; the
        // destructor could not tell texts from numbers in values.
        texts.push_back(value.l);
        values.push_back(value);
    }
    void add(int number) {
        jvalue value;
        value.i = number;
        values.push_back(value);
    }
    void add(bool flag) {
        jvalue value;
        value.z = flag ? JNI_TRUE : JNI_FALSE;
        values.push_back(value);
    }

    JNIEnv* const env;
    std::vector<jvalue> values;
    std::vector<jobject> texts;
};

class ControllerObserverJNI final : public ControllerObserver {
public:
    ObserverSlot slot;

    // Answered here without Java.
    int onGetDeviceConfiguration(const std::string&, DeviceConfiguration&) override { return -1; }
    int onSetDeviceUpgrade(const std::string&, const bool&) override { return -1; }
    int onGetCameraConfiguration(const std::string&, CameraConfiguration&) override { return -1; }
    int onSetCameraConfiguration(const std::string&, const CameraConfiguration&) override { return -1; }
    int onGetMicrophoneConfiguration(const std::string&, MicrophoneConfiguration&) override { return -1; }
    int onSetMicrophoneConfiguration(const std::string&, const MicrophoneConfiguration&) override { return -1; }
    int onGetSpeakerConfiguration(const std::string&, SpeakerConfiguration&) override { return -1; }
    int onSetSpeakerConfiguration(const std::string&, const SpeakerConfiguration&) override { return -1; }

    // filePath is written only when the answer is 0; after -1 it holds what the caller put there.
    int onGetDeviceFile(const std::string& address, const std::string& queryKey, const std::string& queryValue,
                        std::string& filePath, FILE_TYPE& /*fileType: left as it is*/) override {
        return callText(javaInterface().onGetDeviceFile, __LINE__, filePath, address, queryKey, queryValue);
    }
    int onReceiveDeviceFile(const std::string& address, const std::string& queryKey, const std::string& queryValue,
                            const std::string& fileName, const int& size, std::string& directory) override {
        // Five values reach Java: four texts, then size through add(int). __LINE__ is written in
        // each override because inside the helper it would give the same line for every request.
        return callText(javaInterface().onReceiveDeviceFile, __LINE__, directory, address, queryKey, queryValue,
                        fileName, size);
    }
    int onReceiveDeviceFileStatus(const std::string& fileName, int status) override {
        return callInt(javaInterface().onReceiveDeviceFileStatus, __LINE__, false, fileName, status);
    }
    // With false for passResult, the Java method's own int is dropped: if it returns 5, the answer
    // is still 0, and only a failed call gives -1.
    int onSetRing(const std::string& address, const bool& ring) override {
        return callInt(javaInterface().onSetRing, __LINE__, false, address, ring);
    }
    int onSetKey(const std::string& address, const int& key) override {
        return callInt(javaInterface().onSetKey, __LINE__, false, address, key);
    }
    int onRealTimeLog(const std::string& address, const std::string& logText) override {
        return callInt(javaInterface().onRealTimeLog, __LINE__, false, address, logText);
    }
    int onCustomerString(const std::string& address, const std::string& data, std::string& reply) override {
        return callText(javaInterface().onCustomerString, __LINE__, reply, address, data);
    }
    int onReceiveDeviceUpgradeProgress(const std::string& address, const int& progress) override {
        return callInt(javaInterface().onReceiveDeviceUpgradeProgress, __LINE__, false, address, progress);
    }
    int onNoticeChannelJoin(const std::string& address, const CHANNEL_TYPE& channel) override {
        // The cast makes the channel an int for add(int). From here on passResult is true, so a 5
        // from Java is answered as 5, and a -1 from Java looks the same as a failed call.
        return callInt(javaInterface().onNoticeChannelJoin, __LINE__, true, address, static_cast<int>(channel));
    }
    int onNoticeChannelLeave(const std::string& address, const CHANNEL_TYPE& channel) override {
        return callInt(javaInterface().onNoticeChannelLeave, __LINE__, true, address, static_cast<int>(channel));
    }
    int onSetRtspServerStart(const std::string& address) override {
        return callInt(javaInterface().onSetRtspServerStart, __LINE__, true, address);
    }
    int onSetRtspServerStop(const std::string& address) override {
        return callInt(javaInterface().onSetRtspServerStop, __LINE__, true, address);
    }
    int onReceiveRtspServerStatus(const std::string& address, const int& status) override {
        return callInt(javaInterface().onReceiveRtspServerStatus, __LINE__, true, address, status);
    }
    int onSetRtspClientStart(const std::string& address, const std::string& rtspServerAddress) override {
        return callInt(javaInterface().onSetRtspClientStart, __LINE__, true, address, rtspServerAddress);
    }
    int onSetRtspClientStop(const std::string& address) override {
        return callInt(javaInterface().onSetRtspClientStop, __LINE__, true, address);
    }
    int onReceiveRtspClientStatus(const std::string& address, const int& status) override {
        return callInt(javaInterface().onReceiveRtspClientStatus, __LINE__, true, address, status);
    }

    int onGetRtspServerUrl(const std::string& address, std::vector<RtspServerUrlInfo>& urls) override {
        ObserverCall call(slot, kLog, __LINE__, javaInterface().onGetRtspServerUrl);
        if (!call.ready()) return -1;
        // Checked before Java is called, so the observer is not asked for records that could not
        // be read.
        if (!haveRtspServerUrlInfoClasses(kLog)) return -1;
        const RecordClasses& records = javaClasses().records;
        JNIEnv* env = call.env();
        LocalRef<jstring> a(env, toJava(env, address));
        LocalRef<jobjectArray> array(
            env, static_cast<jobjectArray>(env->CallObjectMethod(call.object(), call.id(), a.get())));
        if (call.threw()) return -1;
        // Null means no URLs and counts as success, unlike a null text in takeText, which is
        // refused.
        if (!array) return 0;
        std::vector<RtspServerUrlInfo> entries;
        const jsize count = env->GetArrayLength(array.get());
        for (jsize i = 0; i < count; ++i) {
            // The reference is dropped at the end of each pass, so a long array does not fill the
            // thread's local reference table.
            LocalRef<jobject> element(env, env->GetObjectArrayElement(array.get(), i));
            if (!element) continue;  // a null element adds nothing
            RtspServerUrlInfo entry;
            readRtspServerUrlInfo(env, records.rtspServerUrlInfo, records.audioStreamConfiguration,
                                  records.videoStreamConfiguration, element.get(), entry);
            entries.push_back(std::move(entry));
        }
        // Appends and keeps what the caller already had: with one URL in urls and an array of A,
        // null, B, urls ends with three and the answer is 0.
        urls.insert(urls.end(), entries.begin(), entries.end());
        return 0;
    }

private:
    // Calls an int method. With `passResult` the Java result is the answer;
    // otherwise a call that returned answers 0. A missing method or a thrown
    // exception answers -1.
    template <typename... Arguments>
    int callInt(const JavaMethod& method, int line, bool passResult, const Arguments&... arguments) {
        // Declared before the arguments so that it is destroyed after them: their local references
        // must be deleted while the thread is still attached.
        ObserverCall call(slot, kLog, line, method);
        if (!call.ready()) return -1;
        JavaArguments values(call.env(), arguments...);
        const jint result = call.env()->CallIntMethodA(call.object(), call.id(), values.get());
        // Must come before result is used, since JNI leaves the return value undefined when the
        // method threw.
        if (call.threw()) return -1;
        return passResult ? result : 0;
    }

    // Calls a String method; its answer goes into `out` (see takeText).
    template <typename... Arguments>
    int callText(const JavaMethod& method, int line, std::string& out, const Arguments&... arguments) {
        ObserverCall call(slot, kLog, line, method);
        if (!call.ready()) return -1;
        JavaArguments values(call.env(), arguments...);
        LocalRef<jstring> result(
            call.env(), static_cast<jstring>(call.env()->CallObjectMethodA(call.object(), call.id(), values.get())));
        return takeText(call, result.get(), out);
    }

    // A Java text answer into `out`: 0, or -1 when the observer threw or
    // answered null (no answer: the request is refused).
    static int takeText(ObserverCall& call, jstring result, std::string& out) {
        // threw() stands first so that it runs for a null result too, which is what a throwing
        // call leaves. An empty string is not null and counts as an answer, with 0.
        if (call.threw() || result == nullptr) return -1;
        out = toNative(call.env(), result);
        return 0;
    }
};

}  // namespace

ControllerObserver* useJavaControllerObserver(JNIEnv* env, jobject observer) {
    // The caller borrows this pointer and must not delete it. A later call with another observer
    // returns the same address.
    return &soleBridge<ControllerObserverJNI>(env, observer);
}

}  // namespace Oblinor::jni
