// The bridge from the engine's EngineObserver to a Java Engine$EngineObserver:
// device events become onDeviceAdd / onDeviceRemove with a new Java Device.
// Called on the engine's task-queue thread, attached for each call.
#include "jni/EngineObserverJNI.h"

#include <memory>
#include <string>

#include "engine/Log.h"
#include "jni/JniRecords.h"
#include "jni/ObserverBridge.h"

namespace Oblinor::jni {
namespace {

constexpr LogSource kLog{kEngineJniLog.tag, "src/jni/EngineObserverJNI"};

const EngineObserverClass& javaInterface() { return javaClasses().engineObserver; }

class EngineObserverJNI final : public EngineObserver {
public:
    void onDeviceAdd(const Device& device) override { forward(javaInterface().onDeviceAdd, __LINE__, device); }
    void onDeviceRemove(const Device& device) override { forward(javaInterface().onDeviceRemove, __LINE__, device); }
    // Log lines are not passed to Java (and no thread is attached for them).
    void onLog(const std::string& /*line*/) override {}

    ObserverSlot slot;

private:
    void forward(const JavaMethod& method, int line, const Device& device) {
        ObserverCall call(slot, kLog, line, method);
        if (!call.ready()) return;
        if (!haveDeviceClasses(kLog)) return;
        const RecordClasses& records = javaClasses().records;
        JNIEnv* env = call.env();
        LocalRef<jobject> object(env, makeDevice(env, records.device, records.deviceInformation, device));
        if (!object) return;
        env->CallVoidMethod(call.object(), call.id(), object.get());
        call.threw();
    }
};

}  // namespace

EngineObserver* useJavaEngineObserver(JNIEnv* env, jobject observer) {
    return &soleBridge<EngineObserverJNI>(env, observer);
}

}  // namespace Oblinor::jni
