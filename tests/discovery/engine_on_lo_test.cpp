// The engine of this process on lo beside mDNS services of its own: what the
// registry holds across release and initialize, and an application whose onLog
// takes a lock that another of its threads holds while it calls release.
// Other engines may be on lo too: devices are told apart by uuids that carry
// this test's pid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "Oblinor/Engine.h"
#include "Observers.h"
#include "Quarnel/mDNS.h"
#include "FinishesWithin.h"

using namespace Oblinor;
using namespace std::chrono_literals;

namespace {

const std::string kType = "_quarnel_restfull_api._tcp";

std::string unique(const std::string& what) {
    static int counter = 0;
    return what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

EngineConfiguration browsingOnLo() {
    EngineConfiguration configuration;
    configuration.enableBeingControlled = false;
    configuration.enableBeingSearched = false;
    configuration.networkInterfaceNames = {"lo"};
    configuration.log.level = LOG_LEVEL_WARNING;
    return configuration;
}

bool listed(const std::string& uuid) {
    std::vector<Device> devices;
    Engine::instance()->getDevices(devices);
    return std::any_of(devices.begin(), devices.end(), [&](const Device& device) { return device.uuid == uuid; });
}

// Polls `test` every 50 ms until it holds or `timeout` passed.
template <typename Test>
bool eventually(Test test, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!test()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class RemovalObserver : public testsupport::QuietEngineObserver {
public:
    explicit RemovalObserver(std::string uuid) : uuid(std::move(uuid)) {}
    void onDeviceRemove(const Device& device) override {
        if (device.uuid == uuid) ++removals;
    }
    const std::string uuid;
    std::atomic<int> removals{0};
};

}  // namespace

TEST(EngineOnLo, ADeviceThatLeftWhileReleasedIsRemovedAfterInitialize) {
    const std::string uuid = unique("left");
    RemovalObserver observer(uuid);
    Engine* engine = Engine::instance();
    engine->addObserver(&observer);
    engine->initialize(browsingOnLo());
    auto peer = Quarnel::ImDNSService::create("lo");
    ASSERT_EQ(peer->registerService(kType, unique("peer"), 9898, {{"uuid", uuid}}), 0);
    ASSERT_TRUE(eventually([&] { return listed(uuid); }, 10s)) << "the peer was never listed";

    engine->release();
    peer.reset();  // leaves (goodbyes) while nobody of ours browses
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(listed(uuid)) << "release keeps the registry";

    engine->initialize(browsingOnLo());
    EXPECT_TRUE(eventually([&] { return !listed(uuid); }, 10s))
        << "the initial browse found no such device, yet it is still listed";
    EXPECT_TRUE(eventually([&] { return observer.removals.load() == 1; }, 5s)) << "one onDeviceRemove";
    engine->release();
    engine->addObserver(nullptr);
}

// The application holds its lock while it releases the engine, and its onLog
// takes the same lock. A line written meanwhile by another thread must not
// hold up release: onLog then waits, release finishes, and the lock goes
// free. Each row names the lines that wait and what makes them.
TEST(EngineOnLo, OnLogTakingTheLockOfAThreadInReleaseDoesNotDeadlock) {
    struct LockingObserver : testsupport::QuietEngineObserver {
        explicit LockingObserver(std::string trigger) : trigger(std::move(trigger)) {}
        void onLog(const std::string& line) override {
            if (std::this_thread::get_id() == releasing.load()) return;  // its own lines: it holds the lock
            if (line.find(trigger) == std::string::npos) return;
            if (!entered.exchange(true)) enteredSignal.set_value();
            std::lock_guard<std::mutex> hold(appLock);
        }
        const std::string trigger;
        std::mutex appLock;
        std::atomic<std::thread::id> releasing{};
        std::atomic<bool> entered{false};
        std::promise<void> enteredSignal;
    };
    struct Row {
        const char* what;
        const char* trigger;
        bool peerWithBadAbility;
    } rows[] = {
        {"the mDNS stack's own lines (probing, publishing)", " Quarnel.", false},
        {"the registry's line about a peer's bad ability_type", "invalid_argument", true},
    };
    Engine* engine = Engine::instance();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::shared_ptr<Quarnel::ImDNSService> peer;
        if (row.peerWithBadAbility) {
            peer = Quarnel::ImDNSService::create("lo");
            peer->registerService(kType, unique("bad"), 9898, {{"uuid", unique("bad")}, {"ability_type", "abc"}});
        }
        // Lines may still reach it after the test (a thread ends after its
        // last line): it stays until the process exits.
        static auto* kept = new std::vector<LockingObserver*>;
        kept->push_back(new LockingObserver(row.trigger));
        LockingObserver* observer = kept->back();
        std::future<void> entered = observer->enteredSignal.get_future();
        engine->addObserver(observer);
        EngineConfiguration configuration = browsingOnLo();
        configuration.enableBeingSearched = true;  // the stack then logs as it probes and publishes
        configuration.info.name = unique("locked");
        configuration.log.level = LOG_LEVEL_DEBUG;
        configuration.log.logOut = true;
        bool triggered = false;
        testsupport::expectFinishesWithin(30s, "release while onLog waits for the releasing thread's lock", [&] {
            observer->releasing = std::this_thread::get_id();
            std::lock_guard<std::mutex> hold(observer->appLock);
            engine->initialize(configuration);
            triggered = entered.wait_for(10s) == std::future_status::ready;
            engine->release();
        });
        EXPECT_TRUE(triggered) << "no such line reached onLog: the case was not tried";
        engine->addObserver(nullptr);
    }
}
