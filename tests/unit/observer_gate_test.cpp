// ObserverGate: replace() and endRun() wait for the calls begun before them on
// other threads, but never for a call on their own thread, so a callback may
// replace its own observer or end the run; two callbacks that do so at once do
// not wait for each other. forget() never waits. Runs drop stale deliveries,
// and a callback may destroy the gate it was called through.
#include "engine/ObserverGate.h"

#include <gtest/gtest.h>

#include "FinishesWithin.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Oblinor;

namespace {

struct Observer {
    int calls = 0;
};

using Gate = ObserverGate<Observer>;

// A latch that threads wait on until it is opened.
class Latch {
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

// A change of the gate that waits for the calls of the old observer.
struct Change {
    const char* name;
    std::function<void(Gate&)> apply;
};

Observer replacement;

const std::vector<Change> kChanges = {
    {"replace(nullptr)", [](Gate& gate) { gate.replace(nullptr); }},
    {"replace(other)", [](Gate& gate) { gate.replace(&replacement); }},
    {"endRun()", [](Gate& gate) { gate.endRun(); }},
};

}  // namespace

TEST(ObserverGateTest, ACallSeesTheObserverSetBeforeIt) {
    Gate gate;
    Observer a;
    EXPECT_FALSE(Gate::Call(gate));
    EXPECT_FALSE(gate.hasObserver());
    gate.replace(&a);
    EXPECT_EQ(Gate::Call(gate).get(), &a);
    gate.deliver([](Observer& target) { ++target.calls; });
    EXPECT_EQ(a.calls, 1);
    gate.replace(nullptr);
    EXPECT_EQ(Gate::Call(gate).get(), nullptr);
    gate.deliver([](Observer& target) { ++target.calls; });
    EXPECT_EQ(a.calls, 1);
}

// The call in progress on another thread ends before the change returns. The
// call goes on for a while after the change began, so a change that did not
// wait would return while the call still runs.
TEST(ObserverGateTest, AChangeWaitsForACallOnAnotherThread) {
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.name);
        Gate gate;
        Observer a;
        gate.replace(&a);
        Latch entered, changing;
        std::atomic<bool> callEnded{false};
        std::thread caller([&] {
            gate.deliver([&](Observer& target) {
                entered.open();
                changing.wait();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ++target.calls;
                callEnded = true;
            });
        });
        entered.wait();
        changing.open();
        change.apply(gate);
        EXPECT_TRUE(callEnded.load());
        caller.join();
    }
}

// What returns without waiting, although a call is in progress: each case
// would deadlock if it waited.
TEST(ObserverGateTest, WhatDoesNotWait) {
    struct Case {
        const char* name;
        std::function<void(Gate&, Observer&)> run;
    };
    // A call of `a` on another thread that goes on until `then` returns.
    auto whileCalledElsewhere = [](Gate& gate, const std::function<void()>& then) {
        Latch entered, release;
        std::thread caller([&] {
            Gate::Call call(gate);
            entered.open();
            release.wait();
        });
        entered.wait();
        then();
        release.open();
        caller.join();
    };
    // Two callbacks on two threads, each inside a call, that change the gate at once.
    auto twoCallbacksAtOnce = [](Gate& gate, void (*first)(Gate&), void (*second)(Gate&)) {
        Latch firstIn, secondIn;
        std::thread one([&] {
            gate.deliver([&](Observer&) {
                firstIn.open();
                secondIn.wait();
                first(gate);
            });
        });
        std::thread two([&] {
            gate.deliver([&](Observer&) {
                secondIn.open();
                firstIn.wait();
                second(gate);
            });
        });
        one.join();
        two.join();
    };
    auto remove = [](Gate& gate) { gate.replace(nullptr); };
    auto end = [](Gate& gate) { gate.endRun(); };
    const std::vector<Case> cases = {
        {"replace() with the observer in use",
         [&](Gate& gate, Observer& a) { whileCalledElsewhere(gate, [&] { gate.replace(&a); }); }},
        {"forget() with a call in progress",
         [&](Gate& gate, Observer&) {
             whileCalledElsewhere(gate, [&] {
                 gate.forget();
                 EXPECT_FALSE(Gate::Call(gate));
             });
         }},
        {"replace(nullptr) from inside a nested call",
         [](Gate& gate, Observer&) {
             Gate::Call outer(gate);
             Gate::Call nested(gate);  // a callback that calls back into the library
             gate.replace(nullptr);
             EXPECT_FALSE(Gate::Call(gate));
         }},
        {"endRun() from inside a call",
         [](Gate& gate, Observer&) {
             const Gate::Run run = gate.currentRun();
             gate.deliverInRun(run, [&](Observer&) { gate.endRun(); });
             EXPECT_FALSE(Gate::Call(gate, run));
         }},
        {"two callbacks that replace(nullptr) at once",
         [&](Gate& gate, Observer&) { twoCallbacksAtOnce(gate, remove, remove); }},
        {"two callbacks that endRun() at once", [&](Gate& gate, Observer&) { twoCallbacksAtOnce(gate, end, end); }},
        {"two callbacks, one replace(nullptr) and one endRun(), at once",
         [&](Gate& gate, Observer&) { twoCallbacksAtOnce(gate, remove, end); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Gate gate;
        Observer a;
        gate.replace(&a);
        testsupport::expectFinishesWithin(std::chrono::seconds(10), test.name, [&] { test.run(gate, a); });
    }
}

// A change from outside any call still waits for a call whose thread is
// inside a change itself: that call goes on once its change returns.
TEST(ObserverGateTest, AChangeFromOutsideWaitsForACallThatIsInsideAChange) {
    for (const Change& change : kChanges) {
        SCOPED_TRACE(change.name);
        Gate gate;
        Observer a, b;
        gate.replace(&a);
        Latch entered, release;
        std::atomic<bool> callEnded{false};
        std::thread caller([&] {
            Gate::Call call(gate);
            entered.open();
            release.wait();
            gate.replace(&b);  // returns at once: no other call of a is in progress
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            callEnded = true;
        });
        entered.wait();
        release.open();
        change.apply(gate);
        EXPECT_TRUE(callEnded.load());
        caller.join();
    }
}

// A delivery queued for a run reaches the observer only while that run lasts.
TEST(ObserverGateTest, EndRunDropsTheDeliveriesOfTheRunItEnds) {
    Gate gate;
    Observer a;
    gate.replace(&a);
    const Gate::Run first = gate.currentRun();
    gate.deliverInRun(first, [](Observer& target) { ++target.calls; });
    EXPECT_EQ(a.calls, 1);
    gate.endRun();
    const Gate::Run second = gate.currentRun();
    EXPECT_NE(second, first);
    gate.deliverInRun(first, [](Observer& target) { ++target.calls; });
    EXPECT_EQ(a.calls, 1);
    gate.deliverInRun(second, [](Observer& target) { ++target.calls; });
    gate.deliver([](Observer& target) { ++target.calls; });
    EXPECT_EQ(a.calls, 3);
}

// The call keeps the gate's state: a callback may destroy the owner of the
// gate (ASan reports a use after free otherwise).
TEST(ObserverGateTest, ACallbackMayDestroyTheGate) {
    auto gate = std::make_unique<Gate>();
    Observer a;
    gate->replace(&a);
    gate->deliver([&](Observer& target) {
        gate.reset();
        ++target.calls;
    });
    EXPECT_EQ(gate, nullptr);
    EXPECT_EQ(a.calls, 1);
}
