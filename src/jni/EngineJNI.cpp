// The natives of com.tivalcor.Oblinor.Engine, the holder EngineJNI behind an
// Engine object, the two engine observer bridges, and the library's load and
// unload entry points.
//
// Threads: the natives run on the calling Java thread, several at once, also
// while another thread releases the same object: the holders' lock (below) and
// the handle tables (HandleTable.h) keep every native away from freed holders
// and objects. EngineObserverJNI is called on the engine's task-queue thread,
// ControllerObserverJNI on the control server's worker threads (several at
// once); each call attaches its thread for its own length. Both bridges live
// for the whole process, so the engine's plain pointers to them never dangle;
// a new Java observer replaces the old one inside the bridge, and the old
// one's references go when its last call ends.
#include <jni.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"
#include "Oblinor/RtspClient.h"
#include "Oblinor/RtspServer.h"
#include "engine/EngineImpl.h"
#include "engine/Log.h"
#include "jni/Binding.h"
#include "jni/JniRecords.h"
#include "jni/JniSupport.h"

namespace Oblinor::jni {
namespace {

constexpr const LogSource& kLog = kEngineJniLog;
constexpr const char* kEngineClass = "com/tivalcor/Oblinor/Engine";

// ---------------------------------------------------------------------------
// The objects handed out to Java. Each table entry is a reference whose last
// release (the release native's, or that of a native still running then)
// unties the object from its observer bridge and ends the object before the
// bridge's memory, so that no bridge outlives it in the maps or is called
// after it.

std::shared_ptr<RtspServer> handedOut(std::shared_ptr<RtspServer> server) {
    if (!server) return nullptr;
    RtspServer* address = server.get();
    return std::shared_ptr<RtspServer>(address, [server = std::move(server)](RtspServer*) mutable {
        // Its session stops delivering events when the server is destroyed.
        server->addObserver(nullptr);
        std::shared_ptr<void> bridge = takeRtspServerObserver(pointerToHandle(server.get()));
        server.reset();
        bridge.reset();
    });
}

// A client's connection events wait in the engine's task queue holding the
// client's address: the client and then the bridge are freed by a task queued
// behind them, so no waiting task can reach either. When the queue refuses the
// task, both end at once.
std::shared_ptr<RtspClient> handedOut(std::shared_ptr<RtspClient> client) {
    if (!client) return nullptr;
    RtspClient* address = client.get();
    return std::shared_ptr<RtspClient>(address, [client = std::move(client)](RtspClient*) mutable {
        client->addObserver(nullptr);
        struct Retired {
            std::shared_ptr<RtspClient> client;
            std::shared_ptr<void> bridge;
            ~Retired() {
                client.reset();
                bridge.reset();
            }
        };
        auto retired = std::make_shared<Retired>();
        retired->bridge = takeRtspClientObserver(pointerToHandle(client.get()));
        retired->client = std::move(client);
        auto* impl = dynamic_cast<EngineImpl*>(Engine::instance());
        if (std::shared_ptr<TaskQueue> queue = impl ? impl->sharedTaskQueue() : nullptr) {
            queue->Async([retired]() mutable { retired.reset(); });
        }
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
        if (controller) controllerHandles().add(this, controller);
    }

    ~EngineJNI() {
        engine->release();
        // Every object still handed out goes the way of an explicit release;
        // one that a native still uses ends when that native returns.
        rtspClientHandles().takeAll(this);
        rtspServerHandles().takeAll(this);
        controllerHandles().takeAll(this);
        controller.reset();
    }

    EngineJNI(const EngineJNI&) = delete;
    EngineJNI& operator=(const EngineJNI&) = delete;

    jlong addRtspServer(std::shared_ptr<RtspServer> server) { return rtspServerHandles().add(this, std::move(server)); }
    std::shared_ptr<RtspServer> takeRtspServer(jlong handle) { return rtspServerHandles().take(this, handle); }
    jlong addRtspClient(std::shared_ptr<RtspClient> client) { return rtspClientHandles().add(this, std::move(client)); }
    std::shared_ptr<RtspClient> takeRtspClient(jlong handle) { return rtspClientHandles().take(this, handle); }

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

std::shared_ptr<Controller> getEngineController(JNIEnv* env, jobject thiz) {
    std::shared_ptr<Controller> controller;
    withHolder(env, thiz, "controller class not found", [&](EngineJNI& holder) { controller = holder.controller; });
    return controller;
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

    LocalRef<jclass> informationClass(env, findClass(env, kDeviceInformationClass));
    if (!informationClass) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Device$DeviceInformation class failed.");
        return;
    }
    LocalRef<jobject> info(env, getObjectField(env, clazz.get(), object, "info", kDeviceInformationSignature));
    readDeviceInformation(env, informationClass.get(), info.get(), configuration.info);
}

jobjectArray generateDeviceArray(JNIEnv* env, const std::vector<Device>& list) {
    LocalRef<jclass> deviceClass(env, findClass(env, kDeviceClass));
    if (!deviceClass) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get device class failed");
        return nullptr;
    }
    LocalRef<jclass> informationClass(env, findClass(env, kDeviceInformationClass));
    if (!informationClass) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Device$DeviceInformation class failed.");
        return nullptr;
    }
    LocalRef<jobjectArray> array(
        env, env->NewObjectArray(static_cast<jsize>(list.size()), deviceClass.get(), nullptr));
    if (!array) {
        clearException(env);
        return nullptr;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        LocalRef<jobject> device(env, makeDevice(env, deviceClass.get(), informationClass.get(), list[i]));
        if (!device) return nullptr;
        env->SetObjectArrayElement(array.get(), static_cast<jsize>(i), device.get());
    }
    return array.release();
}

// ---------------------------------------------------------------------------
// EngineObserverJNI: device events into the Java Engine$EngineObserver.
// Classes of its JavaObserver: 0 the observer's, 1 Device, 2 DeviceInformation.
class EngineObserverJNI final : public EngineObserver {
public:
    void onDeviceAdd(const Device& device) override { forward("onDeviceAdd", __LINE__, device); }
    void onDeviceRemove(const Device& device) override { forward("onDeviceRemove", __LINE__, device); }
    // Log lines are not passed to Java (and no thread is attached for them).
    void onLog(const std::string& /*line*/) override {}

    ObserverSlot slot;

private:
    void forward(const char* name, int line, const Device& device) {
        ObserverCall call(slot, kLog, line, name, "(Lcom/tivalcor/Oblinor/Device;)V");
        if (!call.ready()) return;
        JNIEnv* env = call.env();
        LocalRef<jobject> object(env, getDeviceObj(env, call.observer(), device));
        if (!object) return;
        env->CallVoidMethod(call.observer().object(), call.id(), object.get());
        call.threw();
    }

    static jobject getDeviceObj(JNIEnv* env, const JavaObserver& observer, const Device& device) {
        if (observer.clazz(1) == nullptr) {
            OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get device class failed");
            return nullptr;
        }
        if (observer.clazz(2) == nullptr) {
            OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Device$DeviceInformation class failed.");
            return nullptr;
        }
        return makeDevice(env, observer.clazz(1), observer.clazz(2), device);
    }
};

EngineObserverJNI& engineObserverBridge() {
    // Never destroyed: the engine may call it until the process ends.
    static auto* bridge = new EngineObserverJNI;
    return *bridge;
}

// ---------------------------------------------------------------------------
// ControllerObserverJNI: control requests answered by the Java ControllerObserver.
// Classes of its JavaObserver: 0 the observer's, 1 Base$RtspServerUrlInfo,
// 2 Base$AudioStreamConfiguration, 3 Base$VideoStreamConfiguration.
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

    int onGetDeviceFile(const std::string& address, const std::string& queryKey, const std::string& queryValue,
                        std::string& filePath, FILE_TYPE& /*fileType: left as it is*/) override {
        ObserverCall call(slot, kLog, __LINE__, "onGetDeviceFile",
                          "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
        if (!call.ready()) return -1;
        JNIEnv* env = call.env();
        LocalRef<jstring> a(env, toJava(env, address));
        LocalRef<jstring> k(env, toJava(env, queryKey));
        LocalRef<jstring> v(env, toJava(env, queryValue));
        LocalRef<jstring> result(env, static_cast<jstring>(env->CallObjectMethod(call.observer().object(), call.id(),
                                                                                 a.get(), k.get(), v.get())));
        return takeText(call, result.get(), filePath);
    }

    int onReceiveDeviceFile(const std::string& address, const std::string& queryKey, const std::string& queryValue,
                            const std::string& fileName, const int& size, std::string& directory) override {
        ObserverCall call(
            slot, kLog, __LINE__, "onReceiveDeviceFile",
            "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;I)Ljava/lang/String;");
        if (!call.ready()) return -1;
        JNIEnv* env = call.env();
        LocalRef<jstring> a(env, toJava(env, address));
        LocalRef<jstring> k(env, toJava(env, queryKey));
        LocalRef<jstring> v(env, toJava(env, queryValue));
        LocalRef<jstring> f(env, toJava(env, fileName));
        LocalRef<jstring> result(env, static_cast<jstring>(env->CallObjectMethod(
                                          call.observer().object(), call.id(), a.get(), k.get(), v.get(), f.get(),
                                          static_cast<jint>(size))));
        return takeText(call, result.get(), directory);
    }

    int onReceiveDeviceFileStatus(const std::string& fileName, int status) override {
        return callInt("onReceiveDeviceFileStatus", "(Ljava/lang/String;I)I", __LINE__, false, fileName, status);
    }
    int onSetRing(const std::string& address, const bool& ring) override {
        ObserverCall call(slot, kLog, __LINE__, "onSetRing", "(Ljava/lang/String;Z)I");
        if (!call.ready()) return -1;
        JNIEnv* env = call.env();
        LocalRef<jstring> a(env, toJava(env, address));
        env->CallIntMethod(call.observer().object(), call.id(), a.get(), ring ? JNI_TRUE : JNI_FALSE);
        return call.threw() ? -1 : 0;
    }
    int onSetKey(const std::string& address, const int& key) override {
        return callInt("onSetKey", "(Ljava/lang/String;I)I", __LINE__, false, address, key);
    }
    int onRealTimeLog(const std::string& address, const std::string& logText) override {
        return callInt("onRealTimeLog", "(Ljava/lang/String;Ljava/lang/String;)I", __LINE__, false, address,
                       logText);
    }
    int onCustomerString(const std::string& address, const std::string& data, std::string& reply) override {
        ObserverCall call(slot, kLog, __LINE__, "onCustomerString",
                          "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
        if (!call.ready()) return -1;
        JNIEnv* env = call.env();
        LocalRef<jstring> a(env, toJava(env, address));
        LocalRef<jstring> d(env, toJava(env, data));
        LocalRef<jstring> result(
            env, static_cast<jstring>(env->CallObjectMethod(call.observer().object(), call.id(), a.get(), d.get())));
        return takeText(call, result.get(), reply);
    }
    int onReceiveDeviceUpgradeProgress(const std::string& address, const int& progress) override {
        return callInt("onReceiveDeviceUpgradeProgress", "(Ljava/lang/String;I)I", __LINE__, false, address,
                       progress);
    }
    int onNoticeChannelJoin(const std::string& address, const CHANNEL_TYPE& channel) override {
        return callInt("onNoticeChannelJoin", "(Ljava/lang/String;I)I", __LINE__, true, address,
                       static_cast<int>(channel));
    }
    int onNoticeChannelLeave(const std::string& address, const CHANNEL_TYPE& channel) override {
        return callInt("onNoticeChannelLeave", "(Ljava/lang/String;I)I", __LINE__, true, address,
                       static_cast<int>(channel));
    }
    int onSetRtspServerStart(const std::string& address) override {
        return callInt("onSetRtspServerStart", "(Ljava/lang/String;)I", __LINE__, true, address);
    }
    int onSetRtspServerStop(const std::string& address) override {
        return callInt("onSetRtspServerStop", "(Ljava/lang/String;)I", __LINE__, true, address);
    }
    int onReceiveRtspServerStatus(const std::string& address, const int& status) override {
        return callInt("onReceiveRtspServerStatus", "(Ljava/lang/String;I)I", __LINE__, true, address, status);
    }
    int onSetRtspClientStart(const std::string& address, const std::string& rtspServerAddress) override {
        return callInt("onSetRtspClientStart", "(Ljava/lang/String;Ljava/lang/String;)I", __LINE__, true, address,
                       rtspServerAddress);
    }
    int onSetRtspClientStop(const std::string& address) override {
        return callInt("onSetRtspClientStop", "(Ljava/lang/String;)I", __LINE__, true, address);
    }
    int onReceiveRtspClientStatus(const std::string& address, const int& status) override {
        return callInt("onReceiveRtspClientStatus", "(Ljava/lang/String;I)I", __LINE__, true, address, status);
    }

    int onGetRtspServerUrl(const std::string& address, std::vector<RtspServerUrlInfo>& urls) override {
        ObserverCall call(slot, kLog, __LINE__, "onGetRtspServerUrl",
                          "(Ljava/lang/String;)[Lcom/tivalcor/Oblinor/Base$RtspServerUrlInfo;");
        if (call.env() == nullptr || !call.ready()) return -1;
        const JavaObserver& observer = call.observer();
        if (observer.clazz(1) == nullptr) {
            OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Base$RtspServerUrlInfo class failed.");
            return -1;
        }
        if (observer.clazz(2) == nullptr) {
            OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Base$AudioStreamConfiguration class failed.");
            return -1;
        }
        if (observer.clazz(3) == nullptr) {
            OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get Base$VideoStreamConfiguration class failed.");
            return -1;
        }
        JNIEnv* env = call.env();
        LocalRef<jstring> a(env, toJava(env, address));
        LocalRef<jobjectArray> array(
            env, static_cast<jobjectArray>(env->CallObjectMethod(observer.object(), call.id(), a.get())));
        if (call.threw()) return -1;
        if (!array) return 0;
        std::vector<RtspServerUrlInfo> entries;
        const jsize count = env->GetArrayLength(array.get());
        for (jsize i = 0; i < count; ++i) {
            LocalRef<jobject> element(env, env->GetObjectArrayElement(array.get(), i));
            if (!element) continue;  // a null element adds nothing
            RtspServerUrlInfo entry;
            readRtspServerUrlInfo(env, observer.clazz(1), observer.clazz(2), observer.clazz(3), element.get(), entry);
            entries.push_back(std::move(entry));
        }
        urls.insert(urls.end(), entries.begin(), entries.end());
        return 0;
    }

private:
    static jvalue argument(JNIEnv* env, const std::string& text) {
        jvalue value;
        value.l = toJava(env, text);
        return value;
    }
    static jvalue argument(JNIEnv*, int number) {
        jvalue value;
        value.i = number;
        return value;
    }
    static void dropArgument(JNIEnv* env, const std::string&, jvalue value) {
        if (value.l != nullptr) env->DeleteLocalRef(value.l);
    }
    static void dropArgument(JNIEnv*, int, jvalue) {}

    // Calls an int method with texts and ints. With `passResult` the Java
    // result is the answer; otherwise a call that returned answers 0. A
    // missing method or a thrown exception answers -1.
    template <typename... Arguments>
    int callInt(const char* name, const char* signature, int line, bool passResult, const Arguments&... arguments) {
        ObserverCall call(slot, kLog, line, name, signature);
        if (!call.ready()) return -1;
        JNIEnv* env = call.env();
        jvalue values[] = {argument(env, arguments)...};
        const jint result = env->CallIntMethodA(call.observer().object(), call.id(), values);
        std::size_t index = 0;
        (dropArgument(env, arguments, values[index++]), ...);
        if (call.threw()) return -1;
        return passResult ? result : 0;
    }

    // A Java text answer into `out`: 0, or -1 when the observer threw or
    // answered null (no answer: the request is refused).
    static int takeText(ObserverCall& call, jstring result, std::string& out) {
        if (call.threw() || result == nullptr) return -1;
        out = toNative(call.env(), result);
        return 0;
    }
};

ControllerObserverJNI& controllerObserverBridge() {
    // Never destroyed: the control server may call it until the process ends.
    static auto* bridge = new ControllerObserverJNI;
    return *bridge;
}

jclass findOrLog(JNIEnv* env, const char* name, const char* message) {
    jclass clazz = findClass(env, name);
    if (clazz == nullptr) writeLog(LOG_LEVEL_WARNING, kLog, __LINE__, message);
    return clazz;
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
    Engine* engine = getNativeEngine(env, thiz);
    if (engine == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get native engine failed.");
        return -1;
    }
    return engine->setLogLevel(static_cast<LOG_LEVEL>(level));
}

JNIEXPORT jint setEngineLogUdpSink(JNIEnv* env, jobject thiz, jstring address, jint port) {
    Engine* engine = getNativeEngine(env, thiz);
    if (engine == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get native engine failed.");
        return -1;
    }
    if (address == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "setEngineLogUdpSink address is null");
        return -1;
    }
    return engine->setLogUdpSink(toNative(env, address), static_cast<unsigned short>(port));
}

JNIEXPORT jstring getVersion(JNIEnv* env, jobject thiz) {
    Engine* engine = getNativeEngine(env, thiz);
    if (engine == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "get native engine failed.");
        return nullptr;
    }
    std::string version;
    engine->getVersion(version);
    return toJava(env, version);
}

JNIEXPORT jobjectArray getDevices(JNIEnv* env, jobject thiz) {
    Engine* engine = getNativeEngine(env, thiz);
    if (engine == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "native engine is null");
        return nullptr;
    }
    std::vector<Device> devices;
    engine->getDevices(devices);
    return generateDeviceArray(env, devices);
}

JNIEXPORT void addObserver(JNIEnv* env, jobject thiz, jobject observer) {
    Engine* engine = getNativeEngine(env, thiz);
    if (engine == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "native engine is null");
        return;
    }
    if (observer == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "addObserver observer is null");
        return;
    }
    LocalRef<jclass> deviceClass(env, findOrLog(env, kDeviceClass, "addObserver get device class failed"));
    LocalRef<jclass> informationClass(
        env, findOrLog(env, kDeviceInformationClass, "addObserver get deviceinfo class failed"));
    LocalRef<jclass> observerClass(env, env->GetObjectClass(observer));
    EngineObserverJNI& bridge = engineObserverBridge();
    bridge.slot.set(std::make_shared<const JavaObserver>(
        env, observer, std::initializer_list<jclass>{observerClass.get(), deviceClass.get(), informationClass.get()}));
    engine->addObserver(&bridge);
}

JNIEXPORT void addControllerObserver(JNIEnv* env, jobject thiz, jobject observer) {
    Engine* engine = getNativeEngine(env, thiz);
    if (engine == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "native engine is null");
        return;
    }
    if (observer == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "addControllerObserver observer is null");
        return;
    }
    LocalRef<jclass> infoClass(
        env, findOrLog(env, kRtspServerUrlInfoClass, "Get Base$RtspServerUrlInfo class failed."));
    LocalRef<jclass> audioClass(
        env, findOrLog(env, kAudioStreamConfigurationClass, "Get Base$AudioStreamConfiguration class failed."));
    LocalRef<jclass> videoClass(
        env, findOrLog(env, kVideoStreamConfigurationClass, "Get Base$VideoStreamConfiguration class failed."));
    LocalRef<jclass> observerClass(env, env->GetObjectClass(observer));
    ControllerObserverJNI& bridge = controllerObserverBridge();
    bridge.slot.set(std::make_shared<const JavaObserver>(
        env, observer,
        std::initializer_list<jclass>{observerClass.get(), infoClass.get(), audioClass.get(), videoClass.get()}));
    engine->addControllerObserver(&bridge);
}

JNIEXPORT jlong getNativeController(JNIEnv* env, jobject thiz) {
    std::shared_ptr<Controller> controller = getEngineController(env, thiz);
    return pointerToHandle(controller.get());
}

}  // extern "C"

namespace {

// createNativeRtspServer and createNativeRtspClient: the engine makes the
// object outside the holders' lock (it logs); the holder that is still there
// then hands it out. When the holder went meanwhile, the object ends here.
template <typename Create, typename Add>
jlong createHandedOut(JNIEnv* env, jobject thiz, Create create, Add add) {
    Engine* engine = getNativeEngine(env, thiz);
    if (engine == nullptr) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get native EngineJNI failed");
        return 0;
    }
    auto object = handedOut(create(*engine));
    if (!object) return 0;
    jlong handle = 0;
    withHolder(env, thiz, "engine class not found", [&](EngineJNI& holder) { handle = add(holder, object); });
    return handle;
}

// releaseNativeRtspServer and releaseNativeRtspClient: the holder gives the
// number back under the lock; the object ends outside it, once no native uses it.
template <typename Take>
void releaseHandedOut(JNIEnv* env, jobject thiz, Take take) {
    std::shared_ptr<void> released;
    if (!withHolder(env, thiz, "engine class not found", [&](EngineJNI& holder) { released = take(holder); })) {
        OBLINOR_LOG(LOG_LEVEL_WARNING, kLog, "Get native EngineJNI failed");
    }
}

}  // namespace

extern "C" {

JNIEXPORT jlong createNativeRtspServer(JNIEnv* env, jobject thiz) {
    return createHandedOut(
        env, thiz, [](Engine& engine) { return engine.createRtspServer(); },
        [](EngineJNI& holder, const std::shared_ptr<RtspServer>& server) { return holder.addRtspServer(server); });
}

JNIEXPORT void releaseNativeRtspServer(JNIEnv* env, jobject thiz, jlong handle) {
    releaseHandedOut(env, thiz, [handle](EngineJNI& holder) { return holder.takeRtspServer(handle); });
}

JNIEXPORT jlong createNativeRtspClient(JNIEnv* env, jobject thiz) {
    return createHandedOut(
        env, thiz, [](Engine& engine) { return engine.createRtspClient(); },
        [](EngineJNI& holder, const std::shared_ptr<RtspClient>& client) { return holder.addRtspClient(client); });
}

JNIEXPORT void releaseNativeRtspClient(JNIEnv* env, jobject thiz, jlong handle) {
    releaseHandedOut(env, thiz, [handle](EngineJNI& holder) { return holder.takeRtspClient(handle); });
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
};

}  // namespace

void registerEngineNativeMethods(JNIEnv* env) {
    LocalRef<jclass> clazz(env, findClass(env, kEngineClass));
    if (!clazz) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kLog, "can't found Engine class.");
        return;
    }
    if (env->RegisterNatives(clazz.get(), kEngineMethods, std::size(kEngineMethods)) < 0) {
        clearException(env);
        OBLINOR_LOG(LOG_LEVEL_ERROR, kLog, "Register native methods of engine failed.");
    }
}

void UnregisterEngineNativeMethods(JNIEnv* env) {
    LocalRef<jclass> clazz(env, findClass(env, kEngineClass));
    if (clazz) env->UnregisterNatives(clazz.get());
}

}  // namespace Oblinor::jni

// ---------------------------------------------------------------------------
// Load and unload.
extern "C" {

JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK || env == nullptr) return -1;
    g_jvm = vm;
    registerEngineNativeMethods(env);
    registerControllerNativeMethods(env);
    registerRtspServerNativeMethods(env);
    registerRtspClientNativeMethods(env);
    return kJniVersion;
}

JNIEXPORT void JNI_OnUnload(JavaVM* vm, void* /*reserved*/) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK || env == nullptr) return;
    UnregisterEngineNativeMethods(env);
    UnregisterControllerNativeMethods(env);
    unregisterRtspServerNativeMethods(env);
    unregisterRtspClientNativeMethods(env);
    g_jvm = nullptr;
}

}  // extern "C"
