// The natives of com.tivalcor.Oblinor.Controller: each converts its Java
// arguments, calls the engine's Controller (one blocking HTTP request on the
// calling Java thread) and converts the answer back.
#include <jni.h>

#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Oblinor/Controller.h"
#include "engine/Log.h"
#include "jni/Binding.h"
#include "jni/HandleTable.h"
#include "jni/JavaClasses.h"
#include "jni/JniRecords.h"
#include "jni/JniSupport.h"

namespace Oblinor::jni {
namespace {

// A reference and not a copy, so that &kLog in controllerNatives() is the address of the one
// shared object in Log.h.
constexpr const LogSource& kLog = kControllerJniLog;
constexpr const char* kControllerClass = "com/tivalcor/Oblinor/Controller";

// The common opening of every native: the Controller of `thiz`, held for the
// caller's native call (see HandleTable: a request in progress keeps it alive
// when the engine is released meanwhile), and every string argument present.
// Logs and gives null otherwise.
std::shared_ptr<Controller> controllerFor(JNIEnv* env, jobject thiz, const char* native,
                                          const std::vector<jstring>& texts) {
    // The object is looked up before the strings are checked, so a call with both a missing
    // Controller and a null string logs only the first.
    std::shared_ptr<Controller> controller =
        handles<Controller>().find(env, thiz, kLog, __LINE__, "controller class not found");
    if (controller == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "native controller is null");
        return nullptr;
    }
    // Checked before anything is converted or sent, so a null string means that no request goes
    // out. The line logged names the native but not which argument was null. Callers turn the null
    // result into their own failure value, -1 or a null object.
    for (jstring text : texts) {
        if (text == nullptr) {
            OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, native, " string argument is null");
            return nullptr;
        }
    }
    return controller;
}

// Java arguments as the Controller takes them.
std::string fromJava(JNIEnv* env, jstring text) { return toNative(env, text); }
int fromJava(JNIEnv*, jint value) { return value; }
// Every non-zero value counts as true, not just JNI_TRUE.
bool fromJava(JNIEnv*, jboolean value) { return value != JNI_FALSE; }

// For a jstring this overload is preferred to the template below, which takes the other types and
// ignores them. For the arguments (address, key) of setKey the list ends up holding address alone.
void collectText(std::vector<jstring>& texts, jstring text) { texts.push_back(text); }
template <typename Other>
void collectText(std::vector<jstring>&, Other) {}

// The natives that pass their arguments through to one request and answer
// its result: the Controller and every string argument must be there.
template <typename... Parameters, typename... JavaArguments>
jint forward(JNIEnv* env, jobject thiz, const char* native, int (Controller::*request)(Parameters...),
             JavaArguments... arguments) {
    // The two packs are deduced separately, one from the member pointer and one from the call, and
    // are expanded side by side below, which needs equal lengths.
    static_assert(sizeof...(Parameters) == sizeof...(JavaArguments), "one Java argument per parameter");
    std::vector<jstring> texts;
    (collectText(texts, arguments), ...);
    // Kept in a local for the whole call, so the Controller cannot be destroyed while its request
    // runs, even when another thread drops the last other reference.
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, native, texts);
    if (controller == nullptr) return -1;
    // Each argument goes through the fromJava overload for its Java type and is then cast to the
    // parameter's type without reference and const. A const std::string& parameter thus gets a
    // temporary std::string that lives until the request returns, and a jint can also reach an
    // enum or another integer type. The result goes to Java unchanged.
    return ((*controller).*request)(static_cast<std::decay_t<Parameters>>(fromJava(env, arguments))...);
}

// A configuration record's Java mirror, Controller$<name>: its class, its
// fields, and the lines logged when its class is missing.
template <typename Fields>
struct Mirror {
    // A pointer to member, so that the constants below can be made without any class at hand;
    // getConfiguration applies it to javaClasses().records at the time of the call.
    jclass RecordClasses::*clazz;
    // Refers to the table of fields without copying it, so the table must outlive the mirror; a
    // temporary given to mirror() would dangle.
    const Fields& fields;
    const char* readFailure;  // reading an argument
    const char* makeFailure;  // building an answer
};

// Exists to deduce Fields, so that the constants below need not spell out the type of their field
// table.
template <typename Fields>
Mirror<Fields> mirror(jclass RecordClasses::*clazz, const Fields& fields, const char* readFailure,
                      const char* makeFailure) {
    return {clazz, fields, readFailure, makeFailure};
}

// Only getDeviceConfiguration uses this one. Passing it to setConfiguration would need a real text
// first, because the log appends readFailure as a C string and that must not be null.
const auto kDeviceConfiguration =
    mirror(&RecordClasses::deviceConfiguration, kDeviceConfigurationFields, nullptr /* never read */,
           "get DeviceConfiguration class failed");
// One mirror serves both the getter and the setter, so the two directions work on the same field
// table. The two texts are worded differently, which tells in the log which direction missed its
// class.
const auto kCameraConfiguration =
    mirror(&RecordClasses::cameraConfiguration, kCameraConfigurationFields, "Get CameraConfiguration class failed.",
           "get CameraConfiguration class failed");
const auto kMicrophoneConfiguration =
    mirror(&RecordClasses::microphoneConfiguration, kMicrophoneConfigurationFields,
           "Get MicrophoneConfiguration class failed.", "get MicrophoneConfiguration class failed");
const auto kSpeakerConfiguration =
    mirror(&RecordClasses::speakerConfiguration, kSpeakerConfigurationFields, "Get SpeakerConfiguration class failed.",
           "get SpeakerConfiguration class failed");

// The get*Configuration natives: the record from the device, as a new Java object.
template <typename Record, typename Fields>
jobject getConfiguration(JNIEnv* env, jobject thiz, jstring address, const char* native,
                         int (Controller::*get)(const std::string&, Record&), const Mirror<Fields>& java) {
    // Record is deduced from the getter's second parameter and Fields from the mirror, so a native
    // only names the two. Null stands for every failure here: no Controller, a null address, a
    // failed request or a missing class.
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, native, {address});
    if (controller == nullptr) return nullptr;
    Record record;
    // Zero means success. Any other code ends here, and Java sees only null, not the code.
    if (((*controller).*get)(toNative(env, address), record) != 0) return nullptr;
    jclass clazz = javaClasses().records.*java.clazz;
    // Tested after the request, so the device has already been asked when a missing class turns
    // its answer into null.
    if (clazz == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, java.makeFailure);
        return nullptr;
    }
    return makeObject(env, clazz, java.fields, record);
}

// The set*Configuration natives: the Java object's fields to the device.
template <typename Record, typename Fields>
jint setConfiguration(JNIEnv* env, jobject thiz, jstring address, jobject configuration, const char* native,
                      int (Controller::*set)(const std::string&, const Record&), const Mirror<Fields>& java) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, native, {address});
    if (controller == nullptr) return -1;
    // controllerFor checks the string arguments only, and GetObjectClass must not be given null,
    // so the object is tested here, before anything is sent.
    if (configuration == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, native, " configuration is null");
        return -1;
    }
    Record record;
    // The class comes from the object itself and not from the mirror's clazz, which only building
    // an answer needs.
    LocalRef<jclass> clazz(env, env->GetObjectClass(configuration));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, java.readFailure);
    } else {
        readFields(env, clazz.get(), configuration, java.fields, record);
    }
    // The address is converted only now, after the checks; the request's own code is what Java
    // receives, beside the -1 of the early returns.
    return ((*controller).*set)(toNative(env, address), record);
}

jobjectArray generateRtspServerUrlInfo(JNIEnv* env, const std::vector<RtspServerUrlInfo>& list) {
    // Building the array takes three classes, one for the elements and two for the stream
    // configurations, so all are asked for before any object is made. Without them Java gets null,
    // the same as after a failed request.
    if (!haveRtspServerUrlInfoClasses(kLog)) return nullptr;
    const RecordClasses& records = javaClasses().records;
    return makeRtspServerUrlInfoArray(env, records.rtspServerUrlInfo, records.audioStreamConfiguration,
                                      records.videoStreamConfiguration, list);
}

}  // namespace
}  // namespace Oblinor::jni

using namespace Oblinor;
using namespace Oblinor::jni;

extern "C" {

// This and the natives below carry no Java_ prefix, so the virtual machine cannot find them by
// name: they are bound through kControllerMethods. A new native needs its line there too, or
// calling it from Java throws UnsatisfiedLinkError.
JNIEXPORT jobject getDeviceConfiguration(JNIEnv* env, jobject thiz, jstring address) {
    return getConfiguration(env, thiz, address, "getDeviceConfiguration", &Controller::getDeviceConfiguration,
                            kDeviceConfiguration);
}

// Written out because forward can only return a code, while the answer here is the file name that
// the request puts in its last parameter. All four strings must be present, directory included.
JNIEXPORT jstring getDeviceFile(JNIEnv* env, jobject thiz, jstring address, jstring queryKey, jstring queryValue,
                                jstring directory) {
    std::shared_ptr<Controller> controller =
        controllerFor(env, thiz, "getDeviceFile", {address, queryKey, queryValue, directory});
    if (controller == nullptr) return nullptr;
    std::string fileName;
    if (controller->getDeviceFile(toNative(env, address), toNative(env, queryKey), toNative(env, queryValue),
                                  toNative(env, directory), fileName) != 0) {
        return nullptr;
    }
    return toJava(env, fileName);
}

// Cannot use forward: the request takes five arguments and Java supplies four, which the count
// check there would refuse.
JNIEXPORT jint sendDeviceFile(JNIEnv* env, jobject thiz, jstring address, jstring queryKey, jstring queryValue,
                              jstring filePath) {
    std::shared_ptr<Controller> controller =
        controllerFor(env, thiz, "sendDeviceFile", {address, queryKey, queryValue, filePath});
    if (controller == nullptr) return -1;
    // The Java signature has no file type, so each call of this native passes the value 0.
    const FILE_TYPE fileType = static_cast<FILE_TYPE>(0);
    return controller->sendDeviceFile(toNative(env, address), toNative(env, queryKey), toNative(env, queryValue),
                                      toNative(env, filePath), fileType);
}

// The address alone is tested for null; ring is converted to bool on the way.
JNIEXPORT jint setRing(JNIEnv* env, jobject thiz, jstring address, jboolean ring) {
    return forward(env, thiz, "setRing", &Controller::setRing, address, ring);
}

// The key goes on as it came, with no range check on this side.
JNIEXPORT jint setKey(JNIEnv* env, jobject thiz, jstring address, jint key) {
    return forward(env, thiz, "setKey", &Controller::setKey, address, key);
}

// Success is judged by the request's code and not by the reply's text, so null tells Java that the
// call failed.
JNIEXPORT jstring sendCustomerString(JNIEnv* env, jobject thiz, jstring address, jstring text) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "sendCustomerString", {address, text});
    if (controller == nullptr) return nullptr;
    std::string reply;
    if (controller->sendCustomerString(toNative(env, address), toNative(env, text), reply) != 0) return nullptr;
    return toJava(env, reply);
}

JNIEXPORT jint setDeviceUpgrade(JNIEnv* env, jobject thiz, jstring address, jboolean upgrade) {
    return forward(env, thiz, "setDeviceUpgrade", &Controller::setDeviceUpgrade, address, upgrade);
}

JNIEXPORT jobject getCameraConfiguration(JNIEnv* env, jobject thiz, jstring address) {
    return getConfiguration(env, thiz, address, "getCameraConfiguration", &Controller::getCameraConfiguration,
                            kCameraConfiguration);
}

// A null configuration gives -1 without a request, as a null address does.
JNIEXPORT jint setCameraConfiguration(JNIEnv* env, jobject thiz, jstring address, jobject configuration) {
    return setConfiguration(env, thiz, address, configuration, "setCameraConfiguration",
                            &Controller::setCameraConfiguration, kCameraConfiguration);
}

JNIEXPORT jobject getMicrophoneConfiguration(JNIEnv* env, jobject thiz, jstring address) {
    return getConfiguration(env, thiz, address, "getMicrophoneConfiguration", &Controller::getMicrophoneConfiguration,
                            kMicrophoneConfiguration);
}

JNIEXPORT jint setMicrophoneConfiguration(JNIEnv* env, jobject thiz, jstring address, jobject configuration) {
    return setConfiguration(env, thiz, address, configuration, "setMicrophoneConfiguration",
                            &Controller::setMicrophoneConfiguration, kMicrophoneConfiguration);
}

JNIEXPORT jobject getSpeakerConfiguration(JNIEnv* env, jobject thiz, jstring address) {
    return getConfiguration(env, thiz, address, "getSpeakerConfiguration", &Controller::getSpeakerConfiguration,
                            kSpeakerConfiguration);
}

JNIEXPORT jint setSpeakerConfiguration(JNIEnv* env, jobject thiz, jstring address, jobject configuration) {
    return setConfiguration(env, thiz, address, configuration, "setSpeakerConfiguration",
                            &Controller::setSpeakerConfiguration, kSpeakerConfiguration);
}

// The channel number is not checked here; this native and noticeChannelLeave differ only in the
// request they name.
JNIEXPORT jint noticeChannelJoin(JNIEnv* env, jobject thiz, jstring address, jint channel) {
    return forward(env, thiz, "noticeChannelJoin", &Controller::noticeChannelJoin, address, channel);
}

JNIEXPORT jint noticeChannelLeave(JNIEnv* env, jobject thiz, jstring address, jint channel) {
    return forward(env, thiz, "noticeChannelLeave", &Controller::noticeChannelLeave, address, channel);
}

JNIEXPORT jint setRtspServerStart(JNIEnv* env, jobject thiz, jstring address) {
    return forward(env, thiz, "setRtspServerStart", &Controller::setRtspServerStart, address);
}

JNIEXPORT jint setRtspServerStop(JNIEnv* env, jobject thiz, jstring address) {
    return forward(env, thiz, "setRtspServerStop", &Controller::setRtspServerStop, address);
}

JNIEXPORT jint sendRtspServerStatus(JNIEnv* env, jobject thiz, jstring address, jint status) {
    return forward(env, thiz, "sendRtspServerStatus", &Controller::sendRtspServerStatus, address, status);
}

// Both strings are collected by forward, so a null rtspServerAddress also gives -1 before any
// request is made.
JNIEXPORT jint setRtspClientStart(JNIEnv* env, jobject thiz, jstring address, jstring rtspServerAddress) {
    return forward(env, thiz, "setRtspClientStart", &Controller::setRtspClientStart, address, rtspServerAddress);
}

JNIEXPORT jint setRtspClientStop(JNIEnv* env, jobject thiz, jstring address) {
    return forward(env, thiz, "setRtspClientStop", &Controller::setRtspClientStop, address);
}

JNIEXPORT jint sendRtspClientStatus(JNIEnv* env, jobject thiz, jstring address, jint status) {
    return forward(env, thiz, "sendRtspClientStatus", &Controller::sendRtspClientStatus, address, status);
}

// Does not go through forward because it logs the address first; the text is converted once and
// serves both the log line and the request.
JNIEXPORT jint setLogLevel(JNIEnv* env, jobject thiz, jstring address, jint level) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "setLogLevel", {address});
    if (controller == nullptr) return -1;
    const std::string target = toNative(env, address);
    OBLINOR_LOG(LOG_LEVEL_INFO, kLog, "native controller ", target);
    // The Java int is cast as it stands, so the Java side must use the numbers of LOG_LEVEL.
    return controller->setLogLevel(target, static_cast<LOG_LEVEL>(level));
}

// Two of the three arguments are strings and must be present; the port is converted from a Java
// int to the type that the request declares.
JNIEXPORT jint setLogUdpSink(JNIEnv* env, jobject thiz, jstring address, jstring sinkAddress, jint port) {
    return forward(env, thiz, "setLogUdpSink", &Controller::setLogUdpSink, address, sinkAddress, port);
}

// Null covers a missing Controller or address, a failed request and missing record classes alike.
// Only after a result of 0 is the list turned into a Java array.
JNIEXPORT jobjectArray getRtspServerUrl(JNIEnv* env, jobject thiz, jstring address) {
    std::shared_ptr<Controller> controller = controllerFor(env, thiz, "getRtspServerUrl", {address});
    if (controller == nullptr) return nullptr;
    std::vector<RtspServerUrlInfo> urls;
    if (controller->getRtspServerUrl(toNative(env, address), urls) != 0) return nullptr;
    return generateRtspServerUrlInfo(env, urls);
}

// When an argument is null, the log line holds the native's name and no argument text, so the
// pairing code is not written out from here.
JNIEXPORT jint pairDevice(JNIEnv* env, jobject thiz, jstring address, jstring pairingCode) {
    return forward(env, thiz, "pairDevice", &Controller::pairDevice, address, pairingCode);
}

}  // extern "C"

namespace Oblinor::jni {
namespace {

// Each line ties a function to the Java method of the same name and descriptor. In
// "(Ljava/lang/String;Z)I" the parameters are a String and a boolean and the result is an int; a
// nested class is written with $ and an array with a leading [. Registration fails when the Java
// class has no such native method. JNINativeMethod keeps the function as a void*, without its
// parameter types, so a change to a native's parameters must be made in the function, in this
// table and in the Java declaration together.
const JNINativeMethod kControllerMethods[] = {
    JNI_NATIVE(getDeviceConfiguration, "(Ljava/lang/String;)Lcom/tivalcor/Oblinor/Controller$DeviceConfiguration;"),
    JNI_NATIVE(getDeviceFile,
               "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
    JNI_NATIVE(sendDeviceFile, "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I"),
    JNI_NATIVE(setRing, "(Ljava/lang/String;Z)I"),
    JNI_NATIVE(setKey, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(sendCustomerString, "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;"),
    JNI_NATIVE(setDeviceUpgrade, "(Ljava/lang/String;Z)I"),
    JNI_NATIVE(getCameraConfiguration, "(Ljava/lang/String;)Lcom/tivalcor/Oblinor/Controller$CameraConfiguration;"),
    JNI_NATIVE(setCameraConfiguration, "(Ljava/lang/String;Lcom/tivalcor/Oblinor/Controller$CameraConfiguration;)I"),
    JNI_NATIVE(getMicrophoneConfiguration,
               "(Ljava/lang/String;)Lcom/tivalcor/Oblinor/Controller$MicrophoneConfiguration;"),
    JNI_NATIVE(setMicrophoneConfiguration,
               "(Ljava/lang/String;Lcom/tivalcor/Oblinor/Controller$MicrophoneConfiguration;)I"),
    JNI_NATIVE(getSpeakerConfiguration, "(Ljava/lang/String;)Lcom/tivalcor/Oblinor/Controller$SpeakerConfiguration;"),
    JNI_NATIVE(setSpeakerConfiguration, "(Ljava/lang/String;Lcom/tivalcor/Oblinor/Controller$SpeakerConfiguration;)I"),
    JNI_NATIVE(noticeChannelJoin, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(noticeChannelLeave, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(setRtspServerStart, "(Ljava/lang/String;)I"),
    JNI_NATIVE(setRtspServerStop, "(Ljava/lang/String;)I"),
    JNI_NATIVE(sendRtspServerStatus, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(setRtspClientStart, "(Ljava/lang/String;Ljava/lang/String;)I"),
    JNI_NATIVE(setRtspClientStop, "(Ljava/lang/String;)I"),
    JNI_NATIVE(sendRtspClientStatus, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(setLogLevel, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(setLogUdpSink, "(Ljava/lang/String;Ljava/lang/String;I)I"),
    JNI_NATIVE(getRtspServerUrl, "(Ljava/lang/String;)[Lcom/tivalcor/Oblinor/Base$RtspServerUrlInfo;"),
    JNI_NATIVE(pairDevice, "(Ljava/lang/String;Ljava/lang/String;)I"),
};

}  // namespace

// Gives the table, which is private to this source, to the code that registers it. The record is
// built on the first call and lives as long as the library, so the reference stays valid. The
// count is taken from the array itself and follows when a line is added; the initialisers must
// keep the order of the fields of NativeMethods, where the last two texts have the same type and
// could be swapped unnoticed.
const NativeMethods& controllerNatives() {
    static const NativeMethods natives{kControllerClass,
                                       kControllerMethods,
                                       std::size(kControllerMethods),
                                       &kLog,
                                       "can't found Controller class.",
                                       "Register native methods of Controller failed."};
    return natives;
}

}  // namespace Oblinor::jni
