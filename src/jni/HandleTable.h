// The native objects that Java objects name by number (their nativeImpl
// field), each one handed out by an Engine holder.
//
// A Java object may be closed on one thread while its natives run on others,
// so a native never follows the number by itself: find() gives it a shared
// reference for the length of its call, or nothing once the number has been
// taken back. Taking a number back (take, takeAll) is immediate for every
// later call; the object ends with its last reference, that is when the last
// call still inside it returns.
//
// Threads: any; `mutex` is held only to read or change the map, never while an
// object is used or destroyed.
#pragma once

#include <jni.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/Log.h"
#include "jni/JniSupport.h"

namespace Oblinor::jni {

template <typename T>
class HandleTable {
public:
    // Makes `object` reachable under its address, for `owner`; returns the number.
    jlong add(const void* owner, std::shared_ptr<T> object) {
        const jlong handle = pointerToHandle(object.get());
        std::lock_guard<std::mutex> lock(mutex);
        entries[handle] = Entry{owner, std::move(object)};
        return handle;
    }

    // A reference that keeps the object alive while the caller uses it; empty
    // for 0 and for a number that is unknown or taken back.
    std::shared_ptr<T> find(jlong handle) const {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = entries.find(handle);
        return it != entries.end() ? it->second.object : nullptr;
    }

    // As find(), for the number in the nativeImpl field of the Java object
    // `thiz`; a missing class or field is logged as readHandle does.
    std::shared_ptr<T> find(JNIEnv* env, jobject thiz, const LogSource& source, int line,
                            const char* classMessage) const {
        jlong handle = 0;
        if (!readHandle(env, thiz, source, line, classMessage, handle)) return nullptr;
        return find(handle);
    }

    // Takes the number back when `owner` handed it out; returns the table's
    // reference (empty otherwise), which the caller lets go outside any lock.
    std::shared_ptr<T> take(const void* owner, jlong handle) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = entries.find(handle);
        if (it == entries.end() || it->second.owner != owner) return nullptr;
        std::shared_ptr<T> object = std::move(it->second.object);
        entries.erase(it);
        return object;
    }

    // Takes back every number of `owner`, in the order of their addresses.
    std::vector<std::shared_ptr<T>> takeAll(const void* owner) {
        std::vector<std::shared_ptr<T>> taken;
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->second.owner == owner) {
                taken.push_back(std::move(it->second.object));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

private:
    struct Entry {
        const void* owner = nullptr;
        std::shared_ptr<T> object;
    };

    mutable std::mutex mutex;  // guards entries
    std::map<jlong, Entry> entries;
};

// The table of the Controller, RtspServer or RtspClient objects: the Engine
// holder adds and takes back; the natives of those classes find. Never
// destroyed: natives may run until the process ends.
template <typename T>
HandleTable<T>& handles() {
    static auto* table = new HandleTable<T>;
    return *table;
}

}  // namespace Oblinor::jni
