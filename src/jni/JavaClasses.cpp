// The binding's Java classes, held from JNI_OnLoad to JNI_OnUnload (see JavaClasses.h).
#include "jni/JavaClasses.h"

#include <initializer_list>

#include "engine/Log.h"
#include "jni/JniSupport.h"

namespace Oblinor::jni {
namespace {

// Fills one process-wide JavaClasses and empties it again. loadJavaClasses passes each class slot
// to hold(), which turns a name into a global reference and, for the observer interfaces, goes on
// to look up the method ids. unloadJavaClasses sends the same slots through drop() and then resets
// the observer structs. A failed lookup leaves null and loading continues, so code that reads the
// slots through javaClasses() has to test them. No lock guards the slots: loading must finish
// before the first read, and unloading must follow the last.
constexpr LogSource kLog{kEngineJniLog.tag, "src/jni/JavaClasses"};

// The only writable access to the slots. Method names and signatures come from the member
// initializers, so they are in place before anything is loaded.
JavaClasses& classes() {
    // Never destroyed: natives may run until the process ends.
    static auto* loaded = new JavaClasses;
    return *loaded;
}

// Expects an empty slot, since an earlier reference would be overwritten without being deleted.
// The one null test covers both a class that was not found and a global reference that could not
// be made.
void hold(JNIEnv* env, jclass& clazz, const char* name) {
    LocalRef<jclass> local(env, findClass(env, name));
    // A local reference is valid only on this thread and until JNI_OnLoad returns; the global one
    // outlives both limits.
    clazz = local ? static_cast<jclass>(env->NewGlobalRef(local.get())) : nullptr;
    if (clazz == nullptr) OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get ", name, " class failed.");
}

// Takes pointers so that the ids land in the shared structs themselves.
void hold(JNIEnv* env, jclass& clazz, const char* name, std::initializer_list<JavaMethod*> methods) {
    hold(env, clazz, name);
    for (JavaMethod* method : methods) {
        method->id = findMethod(env, clazz, method->name, method->signature);
        // A missing class has already been logged above. Without the first test, a missing
        // ControllerObserver would add 17 more warnings here, one for each method.
        if (clazz != nullptr && method->id == nullptr) {
            OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get method ", method->name, " of ", name, " failed.");
        }
    }
}

// Resetting the slot makes a second call harmless and keeps a deleted reference from being read
// later.
void drop(JNIEnv* env, jclass& clazz) {
    if (clazz != nullptr) env->DeleteGlobalRef(clazz);
    clazz = nullptr;
}

}  // namespace

const JavaClasses& javaClasses() { return classes(); }

void loadJavaClasses(JNIEnv* env) {
    RecordClasses& r = classes().records;
    hold(env, r.device, "com/tivalcor/Oblinor/Device");
    // Names are in FindClass form: slashes between packages, '$' before a nested class.
    hold(env, r.deviceInformation, "com/tivalcor/Oblinor/Device$DeviceInformation");
    hold(env, r.rtspServerUrlInfo, "com/tivalcor/Oblinor/Base$RtspServerUrlInfo");
    hold(env, r.audioStreamConfiguration, "com/tivalcor/Oblinor/Base$AudioStreamConfiguration");
    hold(env, r.videoStreamConfiguration, "com/tivalcor/Oblinor/Base$VideoStreamConfiguration");
    hold(env, r.deviceConfiguration, "com/tivalcor/Oblinor/Controller$DeviceConfiguration");
    hold(env, r.cameraConfiguration, "com/tivalcor/Oblinor/Controller$CameraConfiguration");
    hold(env, r.microphoneConfiguration, "com/tivalcor/Oblinor/Controller$MicrophoneConfiguration");
    hold(env, r.speakerConfiguration, "com/tivalcor/Oblinor/Controller$SpeakerConfiguration");
    hold(env, r.securityConfiguration, "com/tivalcor/Oblinor/Engine$SecurityConfiguration");
    hold(env, r.secureIdentity, "com/tivalcor/Oblinor/Engine$SecureIdentity");
    hold(env, r.pairing, "com/tivalcor/Oblinor/Pairing");

    EngineObserverClass& e = classes().engineObserver;
    // A method left out of this list keeps a null id, and no warning tells of it.
    hold(env, e.clazz, "com/tivalcor/Oblinor/Engine$EngineObserver", {&e.onDeviceAdd, &e.onDeviceRemove});

    ControllerObserverClass& c = classes().controllerObserver;
    hold(env, c.clazz, "com/tivalcor/Oblinor/ControllerObserver",
         {&c.onGetDeviceFile, &c.onReceiveDeviceFile, &c.onReceiveDeviceFileStatus, &c.onSetRing, &c.onSetKey,
          &c.onRealTimeLog, &c.onCustomerString, &c.onReceiveDeviceUpgradeProgress, &c.onNoticeChannelJoin,
          &c.onNoticeChannelLeave, &c.onSetRtspServerStart, &c.onSetRtspServerStop, &c.onReceiveRtspServerStatus,
          &c.onSetRtspClientStart, &c.onSetRtspClientStop, &c.onReceiveRtspClientStatus, &c.onGetRtspServerUrl});

    RtspServerObserverClass& s = classes().rtspServerObserver;
    hold(env, s.clazz, "com/tivalcor/Oblinor/RtspServer$RtspServerObserver",
         {&s.onStartVideoStream, &s.onStopVideoStream, &s.onStartAudioStream, &s.onStopAudioStream,
          &s.onVideoKeyframeRequest, &s.onVideoBitrateChange});

    RtspClientObserverClass& k = classes().rtspClientObserver;
    hold(env, k.clazz, "com/tivalcor/Oblinor/RtspClient$RtspClientObserver",
         {&k.onVideoStreamConfig, &k.onVideoFrame, &k.onAudioStreamConfig, &k.onAudioFrame, &k.onConnectError,
          &k.onConnected});
}

// The list must name every slot that loadJavaClasses fills, now 12 records and 4 observer
// interfaces; one left out would keep its global reference.
void unloadJavaClasses(JNIEnv* env) {
    JavaClasses& loaded = classes();
    RecordClasses& r = loaded.records;
    for (jclass* clazz :
         {&r.device, &r.deviceInformation, &r.rtspServerUrlInfo, &r.audioStreamConfiguration,
          &r.videoStreamConfiguration, &r.deviceConfiguration, &r.cameraConfiguration, &r.microphoneConfiguration,
          &r.speakerConfiguration, &r.securityConfiguration, &r.secureIdentity, &r.pairing,
          &loaded.engineObserver.clazz, &loaded.controllerObserver.clazz,
          &loaded.rtspServerObserver.clazz, &loaded.rtspClientObserver.clazz}) {
        // This has to precede the assignments below: they set clazz to null too, and the reference
        // could then no longer be deleted.
        drop(env, *clazz);
    }
    // The method ids are only valid with their classes.
    loaded.engineObserver = EngineObserverClass();
    loaded.controllerObserver = ControllerObserverClass();
    loaded.rtspServerObserver = RtspServerObserverClass();
    loaded.rtspClientObserver = RtspClientObserverClass();
}

}  // namespace Oblinor::jni
