// The EngineObserver's lifetime: once addObserver(nullptr) returns, no call of
// the removed observer is in progress and none begins, so it may be destroyed
// at once, while the engine keeps delivering device events and log lines on
// several threads (under AddressSanitizer a call that outlived it is a
// use-after-free); and an observer may remove itself from its own callbacks.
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

#include "Quarnel/Logger.h"
#include "engine/EngineImpl.h"

using namespace Oblinor;

namespace {

Quarnel::mDNSRecord deviceRecord(const std::string& uuid) {
    Quarnel::mDNSRecord r;
    r.name = "D-" + uuid;
    r.host = "10.9.0.1";
    r.port = 1;
    r.type = kServiceType;
    r.txt = {{"uuid", uuid}};
    return r;
}

// An engine on lo without discovery, forwarding its log lines (level 4) to
// the observer; device events come from the test's own batches.
class EngineObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        EngineConfiguration configuration;
        configuration.enableBeingControlled = false;
        configuration.enableBeingSearched = false;
        configuration.enableSearch = false;
        configuration.networkInterfaceNames = {"lo"};
        configuration.log.level = LOG_LEVEL_INFO;
        configuration.log.logOut = true;
        engine->initialize(configuration);
    }
    void TearDown() override {
        engine->addObserver(nullptr);
        engine->release();
    }

    EngineImpl* engine = static_cast<EngineImpl*>(Engine::instance());
};

// Every call sleeps a little while inside, so that removals meet calls in progress.
class SlowObserver : public EngineObserver {
public:
    explicit SlowObserver(std::atomic<int>& inside) : inside(inside) {}
    void onDeviceAdd(const Device&) override { visit(deviceCalls); }
    void onDeviceRemove(const Device&) override { visit(deviceCalls); }
    void onLog(const std::string&) override { visit(logCalls); }

    std::atomic<int> deviceCalls{0};
    std::atomic<int> logCalls{0};

private:
    void visit(std::atomic<int>& counter) {
        ++inside;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const int call = ++counter;
        // Reads the observer's own memory (a freed observer: use-after-free).
        const volatile char seen = scratch[static_cast<std::size_t>(call) % scratch.size()];
        (void)seen;
        --inside;
    }

    std::atomic<int>& inside;
    std::string scratch = std::string(64, 'x');
};

}  // namespace

TEST_F(EngineObserverTest, ARemovedObserverMayBeDestroyedAtOnce) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    // Device events on the task queue's worker.
    producers.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            engine->mDNSRerodFunc("slow-observer", i % 2 == 0 ? std::vector<Quarnel::mDNSRecord>{deviceRecord("u")}
                                                              : std::vector<Quarnel::mDNSRecord>{});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Log lines (and so onLog) on two threads of their own.
    for (int t = 0; t < 2; ++t) {
        producers.emplace_back([&] {
            while (!stop.load()) {
                engine->setLogLevel(LOG_LEVEL_INFO);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }

    std::atomic<int> inside{0};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto* observer = new SlowObserver(inside);
        engine->addObserver(observer);
        for (int wait = 0; wait < 1000 && (observer->deviceCalls.load() < 2 || observer->logCalls.load() < 2); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_GE(observer->deviceCalls.load(), 2);
        EXPECT_GE(observer->logCalls.load(), 2);
        engine->addObserver(nullptr);
        EXPECT_EQ(inside.load(), 0) << "a call was still in progress after addObserver(nullptr) returned";
        delete observer;
    }
    stop = true;
    for (std::thread& producer : producers) producer.join();
}

// An observer that removes itself from inside a callback: the call returns,
// and the observer hears nothing more (device events and log lines go on).
TEST_F(EngineObserverTest, AnObserverMayRemoveItselfFromItsCallbacks) {
    enum class From { DeviceAdd, Log };
    struct SelfRemoving : EngineObserver {
        explicit SelfRemoving(From from) : from(from) {}
        void onDeviceAdd(const Device&) override {
            ++calls;
            if (from == From::DeviceAdd) remove();
        }
        void onDeviceRemove(const Device&) override { ++calls; }
        void onLog(const std::string&) override {
            ++calls;
            if (from == From::Log) remove();
        }
        void remove() {
            Engine::instance()->addObserver(nullptr);
            callsWhenRemoved = calls.load();
            std::lock_guard<std::mutex> lock(mutex);
            removed = true;
            changed.notify_all();
        }
        bool waitRemoved() {
            std::unique_lock<std::mutex> lock(mutex);
            return changed.wait_for(lock, std::chrono::seconds(5), [this] { return removed; });
        }
        const From from;
        std::atomic<int> calls{0};
        std::atomic<int> callsWhenRemoved{-1};
        std::mutex mutex;
        std::condition_variable changed;
        bool removed = false;
    };
    // Sees the device events that follow, so that the queue is known to have passed them.
    struct Marker : EngineObserver {
        void onDeviceAdd(const Device& device) override {
            if (device.uuid == "marker") ++seen;
        }
        void onDeviceRemove(const Device& device) override {
            if (device.uuid == "marker") ++seen;
        }
        void onLog(const std::string&) override {}
        // Waits until the marker's addition and removal (`count` in all) came.
        bool waitFor(int count) {
            for (int wait = 0; wait < 1000 && seen.load() < count; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return seen.load() >= count;
        }
        std::atomic<int> seen{0};
    };

    for (From from : {From::DeviceAdd, From::Log}) {
        SCOPED_TRACE(from == From::DeviceAdd ? "from onDeviceAdd" : "from onLog");
        const std::string source = from == From::DeviceAdd ? "self-add" : "self-log";
        SelfRemoving observer(from);
        engine->addObserver(&observer);
        testsupport::expectFinishesWithin(std::chrono::seconds(10), "addObserver(nullptr) from a callback", [&] {
            if (from == From::DeviceAdd) {
                engine->mDNSRerodFunc(source, {deviceRecord(source)});
            } else {
                engine->setLogLevel(LOG_LEVEL_INFO);
            }
            ASSERT_TRUE(observer.waitRemoved());
        });
        // More of both kinds, then a marker behind them in the queue.
        engine->mDNSRerodFunc(source, {});
        engine->mDNSRerodFunc(source, {deviceRecord(source)});
        engine->setLogLevel(LOG_LEVEL_INFO);
        Marker marker;
        engine->addObserver(&marker);
        engine->mDNSRerodFunc(source + "-marker", {deviceRecord("marker")});
        ASSERT_TRUE(marker.waitFor(1));
        EXPECT_EQ(observer.calls.load(), observer.callsWhenRemoved.load()) << "a call after the removal";
        // Leaves nothing queued for the next case.
        engine->mDNSRerodFunc(source, {});
        engine->mDNSRerodFunc(source + "-marker", {});
        ASSERT_TRUE(marker.waitFor(2));
        engine->addObserver(nullptr);
    }
}
