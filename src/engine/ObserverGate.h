// One observer that the library calls from its threads, and the calls of it in
// progress, so that replacing the observer can wait until the old one is no
// longer used and the application may destroy it.
//
// A Call reads the observer once and counts as in progress until it ends
// (deliver() is one Call around one function). replace() swaps the observer
// and returns once no call of another observer that began before it runs on
// another thread; no later call reaches the old one, so the caller may destroy
// it at once. endRun() returns likewise once the calls begun before it have
// ended on the other threads, and from then on drops the calls that were
// queued for an earlier run (deliverInRun). Neither waits for:
// - the calls on the caller's own thread: a callback may replace its own
//   observer or end the run, and its observer gets nothing more after it;
// - from inside a callback, the calls whose threads likewise wait in replace()
//   or endRun() from inside a callback: two callbacks on two threads that do
//   so at once would otherwise wait for each other forever.
// forget() drops the observer without waiting, for when the process exits and
// the observer may already be gone.
//
// The state is shared with the calls that run, so a callback may also destroy
// the object that owns the gate.
//
// Threads: any. `mutex` guards the state; it is never held while an observer
// is called, and replace() and endRun() wait on `callEnded` with it released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Oblinor {

template <typename Observer>
class ObserverGate {
    struct State;

public:
    using Run = std::uint64_t;

    // The observer read for one call (null when none is set, or when the run
    // given has ended). Lives on the stack of the calling thread for the
    // length of the call; keeps the gate's state alive.
    class Call {
    public:
        explicit Call(const ObserverGate& gate) : Call(gate.state, nullptr) {}
        Call(const ObserverGate& gate, Run run) : Call(gate.state, &run) {}
        ~Call() {
            if (observer == nullptr) return;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                // Calls on one thread nest: this one is the thread's latest.
                const std::thread::id self = std::this_thread::get_id();
                for (auto it = state->running.end(); it != state->running.begin();) {
                    if ((--it)->thread == self) {
                        state->running.erase(it);
                        break;
                    }
                }
            }
            state->callEnded.notify_all();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

        Observer* get() const { return observer; }
        Observer* operator->() const { return observer; }
        explicit operator bool() const { return observer != nullptr; }

    private:
        Call(const std::shared_ptr<State>& shared, const Run* run) : state(shared) {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->observer == nullptr || (run != nullptr && *run != state->run)) return;
            observer = state->observer;
            state->running.push_back({std::this_thread::get_id(), observer, state->changes, false});
        }

        const std::shared_ptr<State> state;
        Observer* observer = nullptr;
    };

    ObserverGate() = default;
    ObserverGate(const ObserverGate&) = delete;
    ObserverGate& operator=(const ObserverGate&) = delete;

    // Calls deliver(observer) with the current observer, if there is one.
    template <typename Deliver>
    void deliver(Deliver&& deliver) {
        Call call(*this);
        if (call) deliver(*call.get());
    }

    // As deliver(), when the run that queued the delivery has not ended.
    template <typename Deliver>
    void deliverInRun(Run run, Deliver&& deliver) {
        Call call(*this, run);
        if (call) deliver(*call.get());
    }

    // The run that deliveries queued now belong to.
    Run currentRun() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->run;
    }

    bool hasObserver() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->observer != nullptr;
    }

    // Sets the observer (null removes it); returns once the calls of the
    // observers it replaced are over (see the file comment for the exceptions).
    void replace(Observer* observer) {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->observer = observer;
        waitForEarlierCalls(lock, observer);
    }

    // Ends the current run; returns once the calls begun before are over (with
    // the same exceptions as replace()).
    void endRun() {
        std::unique_lock<std::mutex> lock(state->mutex);
        ++state->run;
        waitForEarlierCalls(lock, nullptr);
    }

    // Drops the observer without waiting: nothing is called from here on.
    void forget() {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->observer = nullptr;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable callEnded;
        Observer* observer = nullptr;
        Run run = 0;
        std::uint64_t changes = 0;  // replace() and endRun() calls so far
        struct Running {
            std::thread::id thread;
            Observer* observer;
            std::uint64_t changes;  // `changes` when the call began
            bool waitsInside;       // its thread waits in replace() or endRun() from inside it
        };
        std::vector<Running> running;
    };

    // With the lock held: counts a change, then waits until every call that
    // began before it on another thread has ended, but the calls of `kept`
    // (which the change keeps in use) and, from inside a call, those whose
    // threads wait here from inside a call as well.
    void waitForEarlierCalls(std::unique_lock<std::mutex>& lock, const Observer* kept) {
        const std::uint64_t change = ++state->changes;
        const std::thread::id self = std::this_thread::get_id();
        bool insideCall = false;
        for (auto& call : state->running) {
            if (call.thread != self) continue;
            call.waitsInside = true;
            insideCall = true;
        }
        if (insideCall) state->callEnded.notify_all();  // another such wait may now skip this thread's calls
        state->callEnded.wait(lock, [&] {
            for (const auto& call : state->running) {
                if (call.thread == self || call.changes >= change) continue;
                if (kept != nullptr && call.observer == kept) continue;
                if (insideCall && call.waitsInside) continue;
                return false;
            }
            return true;
        });
        for (auto& call : state->running)
            if (call.thread == self) call.waitsInside = false;
    }

    const std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace Oblinor
