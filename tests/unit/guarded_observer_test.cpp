// GuardedObserver: set() waits for the calls of the observers it replaces, but
// never for a call on its own thread, so a callback may replace its own
// observer; two callbacks that do so at once do not wait for each other.
#include "engine/GuardedObserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace Oblinor;

namespace {

struct Observer {
    int calls = 0;
};

using Guarded = GuardedObserver<Observer>;

// A latch that threads wait on until it is opened.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

// Runs `work` on a thread of its own and waits up to 10 s for it. A thread
// that deadlocked can be neither joined nor undone, so the test process then
// ends at once with a failure instead of hanging.
void expectFinishes(const char* what, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return;
    std::fprintf(stderr, "FAILED: %s did not finish within 10 s (deadlock)\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

TEST(GuardedObserverTest, ACallSeesTheObserverSetBeforeIt) {
    Guarded guarded;
    Observer a;
    {
        Guarded::Call call(guarded);
        EXPECT_FALSE(call);
    }
    guarded.set(&a);
    {
        Guarded::Call call(guarded);
        EXPECT_EQ(call.get(), &a);
    }
    guarded.set(nullptr);
    Guarded::Call call(guarded);
    EXPECT_EQ(call.get(), nullptr);
}

// The call in progress on another thread ends before set() returns. The call
// goes on for a while after set() began, so a set() that did not wait would
// return while the call still runs.
TEST(GuardedObserverTest, SetWaitsForACallOnAnotherThread) {
    Observer other;
    for (Observer* replacement : {static_cast<Observer*>(nullptr), &other}) {
        SCOPED_TRACE(replacement ? "replaced by another" : "removed");
        Guarded guarded;
        Observer a;
        guarded.set(&a);
        Gate entered, setting;
        std::atomic<bool> callEnded{false};
        std::thread caller([&] {
            Guarded::Call call(guarded);
            entered.open();
            setting.wait();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++call->calls;
            callEnded = true;
        });
        entered.wait();
        setting.open();
        guarded.set(replacement);
        EXPECT_TRUE(callEnded.load());
        caller.join();
    }
}

// Calls of the new observer may go on: set() waits only for the replaced ones.
TEST(GuardedObserverTest, SetDoesNotWaitForCallsOfTheObserverItSets) {
    Guarded guarded;
    Observer a;
    guarded.set(&a);
    Gate entered, release;
    std::thread caller([&] {
        Guarded::Call call(guarded);
        entered.open();
        release.wait();
    });
    entered.wait();
    expectFinishes("set() of the observer in use", [&] { guarded.set(&a); });
    release.open();
    caller.join();
}

// From inside a call, set() returns although that call is in progress, and
// no later call sees the removed observer.
TEST(GuardedObserverTest, SetFromInsideACallDoesNotWaitForThatCall) {
    Guarded guarded;
    Observer a;
    guarded.set(&a);
    expectFinishes("set(nullptr) from inside a call", [&] {
        Guarded::Call outer(guarded);
        Guarded::Call nested(guarded);  // a callback that calls back into the library
        guarded.set(nullptr);
        Guarded::Call later(guarded);
        EXPECT_EQ(later.get(), nullptr);
    });
}

// Two callbacks on two threads that remove the observer at the same time:
// each would wait for the other's call, so neither waits for the other.
TEST(GuardedObserverTest, TwoCallsThatSetAtOnceDoNotWaitForEachOther) {
    Guarded guarded;
    Observer a;
    guarded.set(&a);
    expectFinishes("two set(nullptr) from inside calls", [&] {
        Gate firstIn, secondIn;
        std::thread first([&] {
            Guarded::Call call(guarded);
            firstIn.open();
            secondIn.wait();
            guarded.set(nullptr);
        });
        std::thread second([&] {
            Guarded::Call call(guarded);
            secondIn.open();
            firstIn.wait();
            guarded.set(nullptr);
        });
        first.join();
        second.join();
    });
}

// A set() from outside any call still waits for a call whose thread is inside
// set() itself: that call goes on once its set() returns.
TEST(GuardedObserverTest, SetFromOutsideWaitsForACallThatIsInsideSet) {
    Guarded guarded;
    Observer a, b;
    guarded.set(&a);
    Gate entered, release;
    std::atomic<bool> callEnded{false};
    std::thread caller([&] {
        Guarded::Call call(guarded);
        entered.open();
        release.wait();
        guarded.set(&b);  // returns at once: no other call of a is in progress
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        callEnded = true;
    });
    entered.wait();
    release.open();
    guarded.set(nullptr);
    EXPECT_TRUE(callEnded.load());
    caller.join();
}

TEST(GuardedObserverTest, ForgetDoesNotWait) {
    Guarded guarded;
    Observer a;
    guarded.set(&a);
    Gate entered, release;
    std::thread caller([&] {
        Guarded::Call call(guarded);
        entered.open();
        release.wait();
    });
    entered.wait();
    expectFinishes("forget() with a call in progress", [&] { guarded.forget(); });
    Guarded::Call later(guarded);
    EXPECT_EQ(later.get(), nullptr);
    release.open();
    caller.join();
}
