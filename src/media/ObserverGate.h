// The observer of an RtspServerImpl or RtspClientImpl: every callback goes
// through the gate, and the gate tells when the observer may go.
//
// deliver() calls the current observer (nothing when none is set). replace()
// swaps the observer and returns once no call to the previous one is running
// on another thread; no later call reaches it, so the caller may destroy it
// at once. endRun() returns likewise once the calls begun before it have
// ended on the other threads, and from then on drops the deliveries that were
// queued for an earlier run (deliverInRun). A call running on the caller's
// own thread is never waited for: a callback may replace its own observer or
// end the run, and its observer gets nothing more after it.
//
// The state is shared with the calls that run, so a callback may also destroy
// the object that owns the gate.
//
// Threads: any. `mutex` guards the state; it is never held while an observer
// is called.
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
public:
    using Run = std::uint64_t;

    // Calls deliver(observer) with the current observer, if there is one.
    template <typename Deliver>
    void deliver(Deliver&& deliver) {
        Call call(state, nullptr);
        if (call.observer != nullptr) deliver(*call.observer);
    }

    // As deliver(), when the run that queued the delivery has not ended.
    template <typename Deliver>
    void deliverInRun(Run run, Deliver&& deliver) {
        Call call(state, &run);
        if (call.observer != nullptr) deliver(*call.observer);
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

    void replace(Observer* observer) {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->observer == observer) return;
        state->observer = observer;
        waitForEarlierCalls(lock);
    }

    void endRun() {
        std::unique_lock<std::mutex> lock(state->mutex);
        ++state->run;
        waitForEarlierCalls(lock);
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
            std::uint64_t changes;  // `changes` when the call began
        };
        std::vector<Running> running;
    };

    // One call in progress: registered while it runs, on a state that it keeps alive.
    struct Call {
        Call(const std::shared_ptr<State>& shared, const Run* run) : state(shared) {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->observer == nullptr || (run != nullptr && *run != state->run)) return;
            observer = state->observer;
            state->running.push_back({std::this_thread::get_id(), state->changes});
        }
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

        const std::shared_ptr<State> state;
        Observer* observer = nullptr;
    };

    // With the lock held: counts a change, then waits until every call that
    // began before it on another thread has ended.
    void waitForEarlierCalls(std::unique_lock<std::mutex>& lock) {
        const std::uint64_t change = ++state->changes;
        const std::thread::id self = std::this_thread::get_id();
        state->callEnded.wait(lock, [&] {
            for (const auto& call : state->running) {
                if (call.thread != self && call.changes < change) return false;
            }
            return true;
        });
    }

    const std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace Oblinor
