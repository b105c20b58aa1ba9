// One observer that the engine calls from its threads, and the calls of it in
// progress, so that replacing the observer can wait until the old one is no
// longer used and the application may destroy it.
//
// A Call reads the observer once and counts as in progress until it ends.
// set() replaces the observer and then waits until no call of any other
// observer is in progress, except the calls on its own thread (set() from
// inside a callback cannot wait for the callback it runs in) and, for a set()
// from inside a callback, the calls whose threads likewise wait in set() from
// inside a callback (two callbacks that replace the observer at once would
// otherwise wait for each other).
//
// Threads: any. `mutex` guards `current` and the list of calls; it is never
// held while an observer is called, and set() waits on `ended` with it
// released.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace Oblinor {

template <class Observer>
class GuardedObserver {
public:
    // The observer read for one call (null when none is set). Lives on the
    // stack of the calling thread for the length of the call.
    class Call {
    public:
        explicit Call(GuardedObserver& owner) : owner(owner) { owner.begin(*this); }
        ~Call() { owner.end(*this); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        Observer* get() const { return observer; }
        Observer* operator->() const { return observer; }
        explicit operator bool() const { return observer != nullptr; }

    private:
        friend class GuardedObserver;
        GuardedObserver& owner;
        Observer* observer = nullptr;
        std::thread::id thread;
        bool waitsInSet = false;  // its thread waits in set() from inside this call
        Call* previous = nullptr;
        Call* next = nullptr;
    };

    GuardedObserver() = default;
    GuardedObserver(const GuardedObserver&) = delete;
    GuardedObserver& operator=(const GuardedObserver&) = delete;

    // Replaces the observer (null removes it); returns once the calls of the
    // observers it replaced are over (see the file comment for the exceptions).
    void set(Observer* observer) {
        std::unique_lock<std::mutex> lock(mutex);
        current = observer;
        const std::thread::id self = std::this_thread::get_id();
        bool insideCall = false;
        for (Call* call = calls; call != nullptr; call = call->next) {
            if (call->thread != self) continue;
            call->waitsInSet = true;
            insideCall = true;
        }
        ended.wait(lock, [&] {
            for (const Call* call = calls; call != nullptr; call = call->next) {
                if (call->observer == observer || call->thread == self) continue;
                if (insideCall && call->waitsInSet) continue;
                return false;
            }
            return true;
        });
        for (Call* call = calls; call != nullptr; call = call->next)
            if (call->thread == self) call->waitsInSet = false;
    }

    // Drops the observer without waiting (the process is exiting and the
    // observer may already be gone: nothing is called from here on).
    void forget() {
        std::lock_guard<std::mutex> lock(mutex);
        current = nullptr;
    }

private:
    void begin(Call& call) {
        std::lock_guard<std::mutex> lock(mutex);
        call.observer = current;
        if (call.observer == nullptr) return;
        call.thread = std::this_thread::get_id();
        call.next = calls;
        if (calls != nullptr) calls->previous = &call;
        calls = &call;
    }

    void end(Call& call) {
        if (call.observer == nullptr) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (call.previous != nullptr) call.previous->next = call.next;
            if (call.next != nullptr) call.next->previous = call.previous;
            if (calls == &call) calls = call.next;
        }
        ended.notify_all();
    }

    std::mutex mutex;  // guards `current` and `calls`
    std::condition_variable ended;
    Observer* current = nullptr;
    Call* calls = nullptr;  // the calls in progress (of any observer), newest first
};

}  // namespace Oblinor
