// The natives of com.tivalcor.Oblinor.Engine and the holder EngineJNI behind
// an Engine object, which hands out its Controller, RtspServer and RtspClient
// objects to Java.
//
// Threads: the natives run on the calling Java thread, several at once, also
// while another thread releases the same object: the holders' lock (below) and
// the handle tables (HandleTable.h) keep every native away from freed holders
// and objects. The engine's two observers are the process's bridges
// (EngineObserverJNI.h, ControllerObserverJNI.h).
#include <jni.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"
#include "Oblinor/RtspClient.h"
#include "Oblinor/RtspServer.h"
#include "engine/Log.h"
#include "jni/Binding.h"
#include "jni/ControllerObserverJNI.h"
#include "jni/EngineObserverJNI.h"
#include "jni/HandleTable.h"
#include "jni/JavaClasses.h"
#include "jni/JniRecords.h"
#include "jni/JniSupport.h"
#include "jni/ObserverBridge.h"
#include "jni/RtspClientObserverJNI.h"
#include "jni/RtspServerObserverJNI.h"

namespace Oblinor::jni {
namespace {

constexpr const LogSource& kLog = kEngineJniLog;
constexpr const char* kEngineClass = "com/tivalcor/Oblinor/Engine";

// ---------------------------------------------------------------------------
// The RTSP objects handed out to Java. Each table entry is a reference whose
// last release (the release native's, or that of a native still running then)
// unties the object from its observer bridge and ends both. When
// addObserver(nullptr) returns, no call is in the bridge and none comes (see
// "Observer lifetime" in RtspServer.h and RtspClient.h), so the bridge goes at
// once, then the object. A release from inside one of the bridge's own Java
// calls ends the bridge under that call, which touches only its stack then.
template <typename Bridge, typename Object>
std::shared_ptr<Object> handedOut(std::shared_ptr<Object> object) {
    if (!object) return nullptr;
    Object* address = object.get();
    return std::shared_ptr<Object>(address, [object = std::move(object)](Object*) mutable {
        object->addObserver(nullptr);
        bridgesOf<Bridge>().take(pointerToHandle(object.get()));
        object.reset();
    });
}

// ---------------------------------------------------------------------------
// EngineJNI: one per initialised Java Engine object; its address is the
// object's nativeImpl. Its Controller, RtspServer and RtspClient objects are
// in the handle tables under its address as owner.
class EngineJNI {
public:
    explicit EngineJNI(const EngineConfiguration& configuration) : engine(Engine::instance()) {
        engine->initialize(configuration);
        controller = engine->createController();
        if (controller) add(controller);
    }

    ~EngineJNI() {
        engine->release();
        // Every object still handed out goes the way of an explicit release;
        // one that a native still uses ends when that native returns.
        handles<RtspClient>().takeAll(this);
        handles<RtspServer>().takeAll(this);
        handles<Controller>().takeAll(this);
        controller.reset();
    }

    EngineJNI(const EngineJNI&) = delete;
    EngineJNI& operator=(const EngineJNI&) = delete;

    template <typename T>
    jlong add(std::shared_ptr<T> object) {
        return handles<T>().add(this, std::move(object));
    }
    template <typename T>
    std::shared_ptr<T> take(jlong handle) {
        return handles<T>().take(this, handle);
    }

    Engine* const engine;
    std::shared_ptr<Controller> controller;
};

// ---------------------------------------------------------------------------
// The live holders. A native looks its Engine object's holder up and uses it
// only with `mutex` held, briefly and without calling anything of the
// application's; release takes the holder out (and writes 0 into the field)
// under the same lock and destroys it afterwards. So no native can reach a
// holder that is being destroyed, and release waits for nobody.
struct Holders {
    std::mutex mutex;  // guards live and every nativeImpl field of an Engine object
    std::set<EngineJNI*> live;
};

Holders& holders() {
    // Never destroyed: natives may run until the process ends.
    static auto* table = new Holders;
    return *table;
}

// Serialises initialize: two at once on one object must not make two holders.
std::mutex& initializeMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Runs use(holder) with the holders' lock held when `thiz` has a holder, and
// says whether it had one. Lookup failures log `classMessage` (outside the lock).
template <typename Use>
bool withHolder(JNIEnv* env, jobject thiz, const char* classMessage, Use use) {
    jfieldID id = JNI_HANDLE_FIELD(env, thiz, kLog, classMessage);
    if (id == nullptr) return false;
    Holders& table = holders();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.live.find(handleToPointer<EngineJNI>(env->GetLongField(thiz, id)));
    if (it == table.live.end()) return false;
    use(**it);
    return true;
}

// The engine of `thiz`'s holder, or null. The engine is the process's
// singleton and outlives every holder, so it is used outside the lock.
Engine* getNativeEngine(JNIEnv* env, jobject thiz) {
    Engine* engine = nullptr;
    withHolder(env, thiz, "engine class not found", [&](EngineJNI& holder) { engine = holder.engine; });
    return engine;
}

// As getNativeEngine, logging `missing` when there is none.
Engine* engineFor(JNIEnv* env, jobject thiz, const char* missing) {
    Engine* engine = getNativeEngine(env, thiz);
    if (engine == nullptr) OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, missing);
    return engine;
}

std::shared_ptr<Controller> getEngineController(JNIEnv* env, jobject thiz) {
    std::shared_ptr<Controller> controller;
    withHolder(env, thiz, "controller class not found", [&](EngineJNI& holder) { controller = holder.controller; });
    return controller;
}

// createNativeRtspServer and createNativeRtspClient: the engine makes the
// object outside the holders' lock (it logs); the holder that is still there
// then hands it out. When the holder went meanwhile, the object ends here.
template <typename Bridge, typename Create>
jlong createHandedOut(JNIEnv* env, jobject thiz, Create create) {
    Engine* engine = engineFor(env, thiz, "Get native EngineJNI failed");
    if (engine == nullptr) return 0;
    auto object = handedOut<Bridge>(create(*engine));
    if (!object) return 0;
    jlong handle = 0;
    withHolder(env, thiz, "engine class not found", [&](EngineJNI& holder) { handle = holder.add(object); });
    return handle;
}

// releaseNativeRtspServer and releaseNativeRtspClient: the holder gives the
// number back under the lock; the object ends outside it, once no native uses it.
template <typename T>
void releaseHandedOut(JNIEnv* env, jobject thiz, jlong handle) {
    std::shared_ptr<T> released;
    if (!withHolder(env, thiz, "engine class not found",
                    [&](EngineJNI& holder) { released = holder.take<T>(handle); })) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get native EngineJNI failed");
    }
}

// ---------------------------------------------------------------------------
// Conversions.

void transferConfiguration(JNIEnv* env, jobject object, EngineConfiguration& configuration) {
    LocalRef<jclass> clazz(env, env->GetObjectClass(object));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get EngineConfiguration class failed.");
        return;
    }
    getField(env, clazz.get(), object, "enableBeingControlled", configuration.enableBeingControlled);
    getField(env, clazz.get(), object, "enableBeingSearched", configuration.enableBeingSearched);
    getField(env, clazz.get(), object, "enableSearch", configuration.enableSearch);
    getField(env, clazz.get(), object, "controlPort", configuration.controlPort);
    getField(env, clazz.get(), object, "logPath", configuration.log.logPath);
    configuration.log.logName = "Oblinor.log";

    LocalRef<jobjectArray> names(env, static_cast<jobjectArray>(getObjectField(
                                          env, clazz.get(), object, "networkInterfaceNames", "[Ljava/lang/String;")));
    if (names) {
        const jsize count = env->GetArrayLength(names.get());
        for (jsize i = 0; i < count; ++i) {
            LocalRef<jstring> name(env, static_cast<jstring>(env->GetObjectArrayElement(names.get(), i)));
            if (name) configuration.networkInterfaceNames.push_back(toNative(env, name.get()));
        }
    }

    jclass securityClass = javaClasses().records.securityConfiguration;
    LocalRef<jobject> security(env,
                               getObjectField(env, clazz.get(), object, "security", kSecurityConfigurationSignature));
    if (securityClass == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Engine$SecurityConfiguration class failed.");
    } else {
        readFields(env, securityClass, security.get(), kSecurityConfigurationFields, configuration.security);
    }

    jclass informationClass = javaClasses().records.deviceInformation;
    if (informationClass == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Device$DeviceInformation class failed.");
        return;
    }
    LocalRef<jobject> info(env, getObjectField(env, clazz.get(), object, "info", kDeviceInformationSignature));
    readDeviceInformation(env, informationClass, info.get(), configuration.info);
}

jobjectArray generateDeviceArray(JNIEnv* env, const std::vector<Device>& list) {
    if (!haveDeviceClasses(kLog)) return nullptr;
    const RecordClasses& records = javaClasses().records;
    return makeArray(env, records.device, list, [&](const Device& device) {
        return makeDevice(env, records.device, records.deviceInformation, device);
    });
}

// A new Engine$SecureIdentity, or null.
jobject makeSecureIdentity(JNIEnv* env, const std::string& fingerprint, const std::string& pairingCode) {
    jclass clazz = javaClasses().records.secureIdentity;
    if (clazz == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Engine$SecureIdentity class failed.");
        return nullptr;
    }
    LocalRef<jobject> identity(env, newObject(env, clazz));
    if (!identity) return nullptr;
    setField(env, clazz, identity.get(), "fingerprint", fingerprint);
    setField(env, clazz, identity.get(), "pairingCode", pairingCode);
    return identity.release();
}

jobjectArray generatePairingArray(JNIEnv* env, const std::vector<Pairing>& list) {
    jclass clazz = javaClasses().records.pairing;
    if (clazz == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Pairing class failed.");
        return nullptr;
    }
    return makeArray(env, clazz, list,
                     [&](const Pairing& pairing) { return makeObject(env, clazz, kPairingFields, pairing); });
}

}  // namespace
}  // namespace Oblinor::jni

using namespace Oblinor;
using namespace Oblinor::jni;

// ---------------------------------------------------------------------------
// The natives of com.tivalcor.Oblinor.Engine.
extern "C" {

JNIEXPORT void initialize(JNIEnv* env, jobject thiz, jobject config) {
    std::lock_guard<std::mutex> serialised(initializeMutex());
    if (getNativeEngine(env, thiz) != nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "engine has initialized yet.");
        return;
    }
    if (config == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "init engine with configuration, configuration is null");
        return;
    }
    jfieldID id = JNI_HANDLE_FIELD(env, thiz, kLog, "init engine with configuration, engine class not found");
    if (id == nullptr) return;
    EngineConfiguration configuration;
    transferConfiguration(env, config, configuration);
    auto* holder = new EngineJNI(configuration);
    {
        Holders& table = holders();
        std::lock_guard<std::mutex> lock(table.mutex);
        table.live.insert(holder);
        env->SetLongField(thiz, id, pointerToHandle(holder));
    }
    OBLINOR_LOG(LOG_LEVEL_INFO, kLog, "init engine success.");
}

JNIEXPORT void release(JNIEnv* env, jobject thiz) {
    if (thiz == nullptr) return;
    jfieldID id = JNI_HANDLE_FIELD(env, thiz, kLog, "engine class not found");
    if (id == nullptr) return;
    EngineJNI* holder = nullptr;
    {
        Holders& table = holders();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.live.find(handleToPointer<EngineJNI>(env->GetLongField(thiz, id)));
        env->SetLongField(thiz, id, 0);
        if (it == table.live.end()) return;  // none, or another release took it
        holder = *it;
        table.live.erase(it);
    }
    delete holder;
}

JNIEXPORT jint setEngineLogLevel(JNIEnv* env, jobject thiz, jint level) {
    Engine* engine = engineFor(env, thiz, "get native engine failed.");
    if (engine == nullptr) return -1;
    return engine->setLogLevel(static_cast<LOG_LEVEL>(level));
}

JNIEXPORT jint setEngineLogUdpSink(JNIEnv* env, jobject thiz, jstring address, jint port) {
    Engine* engine = engineFor(env, thiz, "get native engine failed.");
    if (engine == nullptr) return -1;
    if (address == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "setEngineLogUdpSink address is null");
        return -1;
    }
    return engine->setLogUdpSink(toNative(env, address), static_cast<unsigned short>(port));
}

JNIEXPORT jstring getVersion(JNIEnv* env, jobject thiz) {
    Engine* engine = engineFor(env, thiz, "get native engine failed.");
    if (engine == nullptr) return nullptr;
    std::string version;
    engine->getVersion(version);
    return toJava(env, version);
}

JNIEXPORT jobjectArray getDevices(JNIEnv* env, jobject thiz) {
    Engine* engine = engineFor(env, thiz, "native engine is null");
    if (engine == nullptr) return nullptr;
    std::vector<Device> devices;
    engine->getDevices(devices);
    return generateDeviceArray(env, devices);
}

JNIEXPORT void addObserver(JNIEnv* env, jobject thiz, jobject observer) {
    Engine* engine = engineFor(env, thiz, "native engine is null");
    if (engine == nullptr) return;
    if (observer == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "addObserver observer is null");
        return;
    }
    engine->addObserver(useJavaEngineObserver(env, observer));
}

JNIEXPORT void addControllerObserver(JNIEnv* env, jobject thiz, jobject observer) {
    Engine* engine = engineFor(env, thiz, "native engine is null");
    if (engine == nullptr) return;
    if (observer == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "addControllerObserver observer is null");
        return;
    }
    engine->addControllerObserver(useJavaControllerObserver(env, observer));
}

JNIEXPORT jlong getNativeController(JNIEnv* env, jobject thiz) {
    std::shared_ptr<Controller> controller = getEngineController(env, thiz);
    return pointerToHandle(controller.get());
}

JNIEXPORT jlong createNativeRtspServer(JNIEnv* env, jobject thiz) {
    return createHandedOut<RtspServerObserverJNI>(env, thiz, [](Engine& engine) { return engine.createRtspServer(); });
}

JNIEXPORT void releaseNativeRtspServer(JNIEnv* env, jobject thiz, jlong handle) {
    releaseHandedOut<RtspServer>(env, thiz, handle);
}

JNIEXPORT jlong createNativeRtspClient(JNIEnv* env, jobject thiz) {
    return createHandedOut<RtspClientObserverJNI>(env, thiz, [](Engine& engine) { return engine.createRtspClient(); });
}

JNIEXPORT void releaseNativeRtspClient(JNIEnv* env, jobject thiz, jlong handle) {
    releaseHandedOut<RtspClient>(env, thiz, handle);
}

JNIEXPORT jobject getSecureIdentity(JNIEnv* env, jobject thiz) {
    Engine* engine = engineFor(env, thiz, "native engine is null");
    if (engine == nullptr) return nullptr;
    std::string fingerprint, pairingCode;
    if (engine->getSecureIdentity(fingerprint, pairingCode) != 0) return nullptr;
    return makeSecureIdentity(env, fingerprint, pairingCode);
}

JNIEXPORT jobjectArray getPairings(JNIEnv* env, jobject thiz) {
    Engine* engine = engineFor(env, thiz, "native engine is null");
    if (engine == nullptr) return nullptr;
    std::vector<Pairing> pairings;
    if (engine->getPairings(pairings) != 0) return nullptr;
    return generatePairingArray(env, pairings);
}

JNIEXPORT jint revokePairing(JNIEnv* env, jobject thiz, jstring fingerprint) {
    Engine* engine = engineFor(env, thiz, "native engine is null");
    if (engine == nullptr) return -1;
    if (fingerprint == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "revokePairing fingerprint is null");
        return -1;
    }
    return engine->revokePairing(toNative(env, fingerprint));
}

}  // extern "C"

namespace Oblinor::jni {
namespace {

const JNINativeMethod kEngineMethods[] = {
    JNI_NATIVE(initialize, "(Lcom/tivalcor/Oblinor/Engine$Configuration;)V"),
    JNI_NATIVE(release, "()V"),
    JNI_NATIVE(setEngineLogLevel, "(I)I"),
    JNI_NATIVE(setEngineLogUdpSink, "(Ljava/lang/String;I)I"),
    JNI_NATIVE(getVersion, "()Ljava/lang/String;"),
    JNI_NATIVE(getDevices, "()[Lcom/tivalcor/Oblinor/Device;"),
    JNI_NATIVE(addObserver, "(Lcom/tivalcor/Oblinor/Engine$EngineObserver;)V"),
    JNI_NATIVE(addControllerObserver, "(Lcom/tivalcor/Oblinor/ControllerObserver;)V"),
    JNI_NATIVE(getNativeController, "()J"),
    JNI_NATIVE(createNativeRtspServer, "()J"),
    JNI_NATIVE(releaseNativeRtspServer, "(J)V"),
    JNI_NATIVE(createNativeRtspClient, "()J"),
    JNI_NATIVE(releaseNativeRtspClient, "(J)V"),
    JNI_NATIVE(getSecureIdentity, "()Lcom/tivalcor/Oblinor/Engine$SecureIdentity;"),
    JNI_NATIVE(getPairings, "()[Lcom/tivalcor/Oblinor/Pairing;"),
    JNI_NATIVE(revokePairing, "(Ljava/lang/String;)I"),
};

}  // namespace

const NativeMethods& engineNatives() {
    static const NativeMethods natives{kEngineClass,
                                       kEngineMethods,
                                       std::size(kEngineMethods),
                                       &kLog,
                                       "can't found Engine class.",
                                       "Register native methods of engine failed."};
    return natives;
}

}  // namespace Oblinor::jni
