// What the observer bridges are made of. A bridge implements one of the
// library's observer interfaces by calling a Java observer: it holds that
// observer in a slot, makes each call in an ObserverCall frame, and stays put
// for as long as native code may call it. The RTSP servers and clients handed
// out to Java have one bridge per handle, kept in a BridgeTable.
//
// FooObserverJNI bridges are owned by C++; the Java observers they call are
// owned by Java and held by global reference while set.
//
// Threads: any. The locks here guard only their own members and are never
// held while Java is called or a global reference is deleted.
#pragma once

#include <jni.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/Log.h"
#include "jni/JavaClasses.h"
#include "jni/JniSupport.h"

namespace Oblinor::jni {

// A Java observer held by global reference; deleted (attaching the thread if
// needed) when the last user lets go.
class JavaObserver {
public:
    JavaObserver(JNIEnv* env, jobject observer);
    ~JavaObserver();
    JavaObserver(const JavaObserver&) = delete;
    JavaObserver& operator=(const JavaObserver&) = delete;

    jobject object() const { return observer; }

private:
    jobject observer = nullptr;
};

// The Java observer that a bridge currently calls. Replacing or closing it is
// immediate for new calls; a call that already started keeps its own
// reference to the old one until it returns.
class ObserverSlot {
public:
    std::shared_ptr<const JavaObserver> get() const {
        std::lock_guard<std::mutex> lock(mutex);
        return current;
    }
    void set(std::shared_ptr<const JavaObserver> observer) {
        std::shared_ptr<const JavaObserver> previous;
        {
            std::lock_guard<std::mutex> lock(mutex);
            previous = std::exchange(current, std::move(observer));
        }
        // `previous` ends here, outside the lock (its destructor calls the VM).
    }
    void close() { set(nullptr); }

private:
    mutable std::mutex mutex;  // guards current
    std::shared_ptr<const JavaObserver> current;
};

// The frame of one call from a native thread into a Java observer: attaches
// the thread for the call's length and takes the slot's observer. ready() is
// false when there is nothing to call; a method missing from the interface
// logs "Get method failed." at level 3.
class ObserverCall {
public:
    ObserverCall(const ObserverSlot& slot, const LogSource& source, int line, const JavaMethod& method);
    ObserverCall(const ObserverCall&) = delete;
    ObserverCall& operator=(const ObserverCall&) = delete;

    bool ready() const { return target != nullptr && guard.env() != nullptr && method.id != nullptr; }
    JNIEnv* env() const { return guard.env(); }
    jobject object() const { return target->object(); }
    jmethodID id() const { return method.id; }
    // After the Java call: logs and clears what the observer threw.
    bool threw() { return catchJavaException(guard.env(), source, line, method.name); }

private:
    AttachCurrentThreadIfNeeded guard;  // declared first: outlives `target`
    std::shared_ptr<const JavaObserver> target;
    const LogSource& source;
    int line;
    const JavaMethod& method;
};

// The bridges of one kind of RTSP object, by handle: made by the first
// add*Observer native, taken back when the handle is released. The object
// points to its bridge all that time; a new Java observer replaces the old
// one inside it.
template <typename Bridge>
class BridgeTable {
public:
    // The handle's bridge, made when there is none yet.
    std::shared_ptr<Bridge> obtain(jlong handle) {
        std::lock_guard<std::mutex> lock(mutex);
        std::shared_ptr<Bridge>& entry = bridges[handle];
        if (!entry) entry = std::make_shared<Bridge>();
        return entry;
    }

    // Removes the handle's bridge and closes it (no further call reaches
    // Java); empty when the handle has none. The caller frees it only once
    // the object no longer calls it.
    std::shared_ptr<Bridge> take(jlong handle) {
        std::shared_ptr<Bridge> bridge;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = bridges.find(handle);
            if (it == bridges.end()) return nullptr;
            bridge = std::move(it->second);
            bridges.erase(it);
        }
        bridge->slot.close();
        return bridge;
    }

    // As take(), for a caller without the object at hand: the bridge's
    // memory cannot be known unused then, so it stays for good.
    void closeForGood(jlong handle) {
        if (std::shared_ptr<Bridge> bridge = take(handle)) new std::shared_ptr<Bridge>(std::move(bridge));
    }

private:
    std::mutex mutex;  // guards bridges
    std::map<jlong, std::shared_ptr<Bridge>> bridges;
};

// The table of one kind of bridge. Never destroyed: static destruction at
// exit must not call into the VM.
template <typename Bridge>
BridgeTable<Bridge>& bridgesOf() {
    static auto* table = new BridgeTable<Bridge>;
    return *table;
}

// The process's one bridge of a kind (the engine's observer, the control
// server's), with `observer` (not null) as its Java observer from now on. It
// is never destroyed, so the engine's plain pointer to it never dangles; the
// previous Java observer's references go when its last call ends.
template <typename Bridge>
Bridge& soleBridge(JNIEnv* env, jobject observer) {
    static auto* bridge = new Bridge;
    bridge->slot.set(std::make_shared<const JavaObserver>(env, observer));
    return *bridge;
}

// The body of the add*Observer natives: `observer` (not null) becomes the
// Java observer of `object`'s bridge, which becomes the object's observer.
template <typename Bridge, typename Object>
jint setJavaObserver(JNIEnv* env, Object& object, jobject observer) {
    auto target = std::make_shared<const JavaObserver>(env, observer);
    std::shared_ptr<Bridge> bridge = bridgesOf<Bridge>().obtain(pointerToHandle(&object));
    bridge->slot.set(std::move(target));
    return object.addObserver(bridge.get());
}

}  // namespace Oblinor::jni
