// The device registry: DeviceRegistry on its own (batches in, changes out),
// mDNSRerodFunc on synthetic batches through the real engine (a process
// singleton: every case uses sources of its own), the order and log lines of
// its notifications, getDevices; the TXT record and the advertised name.
#include <gtest/gtest.h>

#include "FinishesWithin.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <set>

#include "LogCapture.h"
#include "Observers.h"
#include "Quarnel/Logger.h"
#include "discovery/DeviceEvents.h"
#include "discovery/DeviceRegistry.h"
#include "discovery/TxtRecord.h"
#include "engine/EngineImpl.h"
#include "engine/TaskQueue.h"

using namespace Oblinor;

namespace {

// Feeds made-up mDNS batches to the device registry and checks the additions and removals that
// come out against the devices it lists. The RegistryTest cases go through the engine:
// mDNSRerodFunc changes the registry on the test's thread, notifications reach the observer on
// another, and drain() sends a marker device to learn that the earlier ones are in. The engine
// outlives each case, so results are picked out by a prefix or compared with a count taken before.
// DeviceRegistryTest calls the registry directly and needs no waiting, DeviceEventsTest puts the
// delivery behind a full queue, and the TXT cases check building, cutting and reading of records.
const std::string kTag = "Oblinor.EngineImpl";

struct Event {
    bool added;
    Device device;
};

class RecordingObserver : public EngineObserver {
public:
    void onDeviceAdd(const Device& device) override { push({true, device}); }
    void onDeviceRemove(const Device& device) override { push({false, device}); }
    void onLog(const std::string&) override {}

    // Waits until `count` events arrived in all; returns them.
    std::vector<Event> waitFor(size_t count) {
        // `count` is the total since the last take(), not the number of new events. After 5
        // seconds it returns what is there, so a caller must check the size before it indexes. The
        // events stay in the observer for a later take().
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= count; });
        return events;
    }
    std::vector<Event> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Event> out;
        // Swapping under the lock empties the observer and hands each event out once, even while
        // the delivery thread is adding more.
        out.swap(events);
        return out;
    }

private:
    void push(Event event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
};

Quarnel::mDNSRecord record(const std::string& name, const std::string& host, uint32_t port,
                           std::map<std::string, std::string> txt, const std::string& type = kServiceType) {
    Quarnel::mDNSRecord r;
    r.name = name;
    r.host = host;
    r.port = port;
    r.type = type;
    r.txt = std::move(txt);
    return r;
}

std::map<std::string, std::string> txtOf(const std::string& uuid, const std::string& version = "1.1.8.abcdef01") {
    // TXT "port" is fixed at "1", so a case whose record has another port can tell which of the
    // two ends up in the address. Likewise ability "3" differs from the 1 a device gets without
    // that key.
    return {{"ability_type", "3"}, {"cpu", "arm"}, {"describe", "d"}, {"os", "android"},
            {"port", "1"},         {"uuid", uuid}, {"version", version}};
}

// An engine initialised on lo that neither advertises nor browses: it has an
// own uuid, and every batch comes from the test.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        Quarnel::LoggerConfiguration quiet;
        quiet.ownOutput = false;
        quiet.level = 5;
        EngineConfiguration configuration;
        configuration.enableBeingControlled = false;
        configuration.enableBeingSearched = false;
        configuration.enableSearch = false;
        configuration.networkInterfaceNames = {"lo"};
        configuration.log.level = LOG_LEVEL_DEBUG;
        configuration.log.logOut = true;  // no console output; the observer drops the lines
        engine->initialize(configuration);
        // Configured after initialize, which is given log settings of its own, so that the level
        // and the callback set here are the last to be applied.
        Quarnel::ILogger::instance()->configure(quiet);
        Quarnel::ILogger::instance()->setOutputCallback([this](const std::string& line) { lines.add(line); });
        engine->addObserver(&observer);
        // Gives "src-1-", "src-2-" and so on. The closing dash matters for prefix searches:
        // without it "src-1" would also match "src-10".
        source = "src-" + std::to_string(++sourceCounter) + "-";
    }
    void TearDown() override {
        // The observer is a member of the fixture, so the engine has to let go of it before the
        // fixture is destroyed.
        engine->addObserver(nullptr);
        engine->release();
    }
    std::vector<std::string> deviceLines() {
        std::vector<std::string> out;
        // Other lines, such as the one getDevices writes, carry the same tag; only those that
        // begin with "onDevice" belong to notifications.
        for (const auto& message : lines.messages(kTag))
            if (message.rfind("onDevice", 0) == 0) out.push_back(message);
        return out;
    }

    // Waits until everything posted so far was delivered (a marker device on a
    // source of its own comes last) and returns the events before the marker.
    std::vector<Event> drain() {
        // Works because notifications arrive in the order of the changes: once the marker's
        // addition is seen, whatever was caused before it has been seen too. The counter gives
        // each drain a marker of its own, so an earlier one cannot be mistaken for it.
        const std::string marker = source + "marker" + std::to_string(++markerCounter);
        engine->mDNSRerodFunc(marker, {record("marker", "127.0.0.1", 1, txtOf(marker))});
        std::vector<Event> events;
        for (int round = 0; round < 500; ++round) {
            // Moved into a local list first, since the events may arrive over several rounds and
            // take() empties the observer each time. Looking at the last event is enough, as the
            // test causes nothing after the marker.
            for (Event& event : observer.take()) events.push_back(std::move(event));
            if (!events.empty() && events.back().device.uuid == marker) {
                events.pop_back();
                // An empty batch takes the marker out of the registry, so getDevices does not list
                // it later. Its removal event is waited for and thrown away here, which leaves the
                // observer empty for the next step.
                engine->mDNSRerodFunc(marker, {});
                // The marker's removal: taken by the next drain's first round.
                observer.waitFor(1);
                observer.take();
                return events;
            }
            observer.waitFor(1);
        }
        ADD_FAILURE() << "the task queue did not deliver";
        return events;
    }

    EngineImpl* engine = static_cast<EngineImpl*>(Engine::instance());
    RecordingObserver observer;
    testsupport::LineRecorder lines;
    std::string source;
    int markerCounter = 0;
    static inline int sourceCounter = 0;
};

}  // namespace

TEST_F(RegistryTest, AddsInRecordOrderWithEveryFieldAndLogLine) {
    engine->mDNSRerodFunc(source, {record("A", "10.0.0.1", 9898, txtOf("uuid-a")),
                                   record("B", "10.0.0.2", 9899, txtOf("uuid-b"))});
    auto events = observer.waitFor(2);
    // ASSERT, because waitFor may have timed out with fewer events and the lines below index them.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].added);
    EXPECT_EQ(events[0].device.info.name, "A");
    EXPECT_EQ(events[1].device.info.name, "B");
    const Device& a = events[0].device;
    EXPECT_EQ(a.uuid, "uuid-a");
    EXPECT_EQ(a.address, "10.0.0.1:9898") << "the record's port, not TXT \"port\"";
    EXPECT_EQ(a.version, "1.1.8.abcdef01");
    EXPECT_EQ(a.info.abilityType, 3);
    EXPECT_EQ(a.info.os, "android");
    EXPECT_EQ(a.info.cpu, "arm");
    EXPECT_EQ(a.info.describe, "d");
    // Read straight after the second event with no further wait, so it counts on a notification's
    // line being written before the observer is called. The wording is compared letter by letter,
    // "descibe" included.
    EXPECT_EQ(deviceLines(),
              (std::vector<std::string>{
                  "onDeviceAdd device:A os:android cpu: arm ability: 3 descibe:d uuid:uuid-a address:10.0.0.1:9898 "
                  "version:1.1.8.abcdef01",
                  "onDeviceAdd device:B os:android cpu: arm ability: 3 descibe:d uuid:uuid-b address:10.0.0.2:9899 "
                  "version:1.1.8.abcdef01"}));
}

// Each row: batches for one source; the events the last batch causes (+name,
// -name, in order) and the devices the source then holds. Rows use uuids of
// their own, so that the registry of one row is found among all devices.
TEST_F(RegistryTest, BatchTable) {
    // A device is its uuid together with its address. "A@elsewhere" shares A's uuid but counts as
    // a second device, while "A renamed" has the same uuid and address, so it causes no event and
    // the old name "A" stays listed. Kept devices hold their place and new ones follow: {A, B}
    // then {C, B, D} ends as B, C, D.
    struct Row {
        const char* what;
        std::vector<std::vector<std::string>> batches;  // record keys, see `make`
        std::vector<std::string> lastEvents;
        std::vector<std::string> registry;
    } rows[] = {
        {"B only removes A", {{"A", "B"}, {"B"}}, {"-A"}, {"B"}},
        {"empty batch removes all", {{"A", "B"}, {}}, {"-A", "-B"}, {}},
        {"all removals before additions", {{"A", "B"}, {"C", "B", "D"}}, {"-A", "+C", "+D"}, {"B", "C", "D"}},
        {"own uuid never added", {{"own", "A"}}, {"+A"}, {"A"}},
        {"same uuid at two addresses", {{"A", "A@elsewhere"}}, {"+A", "+A"}, {"A", "A"}},
        {"changed name and version keep old fields", {{"A"}, {"A renamed"}}, {}, {"A"}},
        {"another type is skipped", {{"other type", "A"}}, {"+A"}, {"A"}},
        {"another type counts as absent", {{"A"}, {"other type"}}, {"-A"}, {}},
        {"record without TXT", {{"bare"}}, {"+bare"}, {"bare"}},
        {"a record twice is added once", {{"A", "A"}}, {"+A"}, {"A"}},
    };
    int rowNumber = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The dash after the number keeps the first row, "row1-", from also claiming the devices
        // of "row10-".
        const std::string prefix = source + "row" + std::to_string(++rowNumber) + "-";
        auto make = [&](const std::string& key) {
            if (key == "own") return record("own", "10.0.0.5", 1, txtOf(engine->instanceUuid()));
            if (key == "A@elsewhere") return record("A", "10.0.0.9", 1, txtOf(prefix + "a"));
            if (key == "A renamed") return record("A2", "10.0.0.1", 1, txtOf(prefix + "a", "9.9.9"));
            if (key == "other type") return record("X", "10.0.0.7", 1, txtOf(prefix + "x"), "_other._tcp");
            // No TXT at all means no uuid, so this record cannot carry the row's prefix and has to
            // be recognised by its name further down.
            if (key == "bare") return record("bare", "10.0.0.8", 7, {});
            std::string lower(1, static_cast<char>(key[0] - 'A' + 'a'));
            return record(key, "10.0.0." + std::to_string(key[0] - 'A' + 1), 1, txtOf(prefix + lower));
        };
        for (size_t i = 0; i < row.batches.size(); ++i) {
            // Throws away what the previous batch caused, so that the drain after the loop returns
            // the last batch's events alone. For {A, B} then {B}, this call drops +A and +B before
            // the second batch, and -A is what remains to compare.
            drain();
            std::vector<Quarnel::mDNSRecord> batch;
            for (const auto& key : row.batches[i]) batch.push_back(make(key));
            engine->mDNSRerodFunc(prefix + "source", batch);
        }
        std::vector<std::string> events;
        for (const Event& event : drain()) events.push_back((event.added ? "+" : "-") + event.device.info.name);
        EXPECT_EQ(events, row.lastEvents);

        std::vector<Device> all;
        engine->getDevices(all);
        std::vector<std::string> registry;
        for (const Device& device : all) {
            // getDevices lists the devices of every source, earlier rows' included. "bare" is
            // accepted in its own row only: it is still registered when the next row runs and
            // would otherwise turn up in that row's list.
            bool ours = device.uuid.rfind(prefix, 0) == 0 || (device.uuid.empty() && device.info.name == "bare" &&
                                                              std::string(row.what) == "record without TXT");
            if (ours) registry.push_back(device.info.name);
        }
        EXPECT_EQ(registry, row.registry);
    }
}

TEST_F(RegistryTest, FieldsOfOddRecords) {
    // The ability is read from the front of the text: blanks and a sign are accepted and the rest
    // after the digits is ignored, so "12abc" gives 12. Text without a number, or one too large,
    // gives 1 and one error line naming the problem.
    struct Row {
        const char* abilityText;
        int ability;
        const char* line;  // expected level-2 line, or empty
    } rows[] = {
        {"12abc", 12, ""},        {"  -7", -7, ""},          {"abc", 1, "invalid_argument"},
        {"99999999999", 1, "out_of_range"}, {"", 1, "invalid_argument"}, {"+5", 5, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.abilityText);
        // Without this the error of one row would be counted again in the next.
        lines.clear();
        // deviceFromRecord is called on this thread, so its lines can be read at once, with no
        // drain.
        Device device = deviceFromRecord(record("N", "h", 2, {{"ability_type", row.abilityText}, {"uuid", "u"}}));
        EXPECT_EQ(device.info.abilityType, row.ability);
        std::vector<std::string> errors;
        for (const auto& line : lines.snapshot())
            if (line.find(" ERROR " + kTag + ": ") != std::string::npos) errors.push_back(testsupport::messageOf(line, kTag));
        if (*row.line) {
            EXPECT_EQ(errors, std::vector<std::string>{row.line});
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
    // Name and address come from the record itself and survive a missing TXT; uuid and version are
    // left empty and the ability is 1.
    Device bare = deviceFromRecord(record("Bare", "10.1.2.3", 77, {}));
    EXPECT_EQ(bare.uuid, "");
    EXPECT_EQ(bare.version, "");
    EXPECT_EQ(bare.info.abilityType, 1);
    EXPECT_EQ(bare.info.name, "Bare");
    EXPECT_EQ(bare.address, "10.1.2.3:77");
}

TEST_F(RegistryTest, OtherSourcesAreUntouched) {
    engine->mDNSRerodFunc(source + "one", {record("A", "10.0.0.1", 1, txtOf(source + "a"))});
    engine->mDNSRerodFunc(source + "two", {record("B", "10.0.0.2", 1, txtOf(source + "b"))});
    // An empty batch speaks for its own source only: A goes, while B, announced by "two", gets no
    // event and stays listed.
    engine->mDNSRerodFunc(source + "one", {});
    std::vector<std::string> events;
    for (const Event& event : drain()) events.push_back((event.added ? "+" : "-") + event.device.info.name);
    EXPECT_EQ(events, (std::vector<std::string>{"+A", "+B", "-A"}));
    std::vector<Device> all;
    engine->getDevices(all);
    bool bStays = false;
    // Searches by uuid because the singleton may hold devices of other sources as well.
    for (const Device& device : all) bStays |= device.uuid == source + "b";
    EXPECT_TRUE(bStays);
}

TEST_F(RegistryTest, GetDevicesCountsSourcesInItsLine) {
    std::vector<Device> all;
    engine->getDevices(all);
    const std::string before = lines.messages(kTag).back();
    ASSERT_EQ(before.rfind("getDevices size:", 0), 0u) << before;
    // "getDevices size:" is 16 characters long, so the number starts at index 16. It counts
    // sources, not devices, and may include those of earlier cases, which is why the test compares
    // a difference: 3 before means 4 after.
    const int sources = std::stoi(before.substr(16));
    engine->mDNSRerodFunc(source + "new", {});  // a new source, even without devices
    // The comparison below is with the whole list of messages, so lines written up to here have to
    // go first.
    lines.clear();
    engine->getDevices(all);
    EXPECT_EQ(lines.messages(kTag), std::vector<std::string>{"getDevices size:" + std::to_string(sources + 1)});
}

TEST_F(RegistryTest, ObserverMayCallGetDevicesFromItsCallback) {
    struct Reentrant : RecordingObserver {
        void onDeviceAdd(const Device& device) override {
            std::vector<Device> all;
            // Would hang if the engine notified the observer while holding a lock that getDevices
            // also needs.
            Engine::instance()->getDevices(all);
            // Stored before the base class records the event, so `found` is set by the time
            // waitFor returns. The device is already in the registry when its addition is
            // announced, hence at least 1.
            found = all.size();
            RecordingObserver::onDeviceAdd(device);
        }
        std::atomic<size_t> found{0};
    } reentrant;
    engine->addObserver(&reentrant);
    engine->mDNSRerodFunc(source, {record("A", "10.0.0.1", 1, txtOf(source + "a"))});
    ASSERT_EQ(reentrant.waitFor(1).size(), 1u);
    EXPECT_GE(reentrant.found.load(), 1u);
    // `reentrant` ends with this function, so the fixture's observer takes its place first.
    engine->addObserver(&observer);
}

// Devices come and go faster than the observer takes them (it is held up
// while the changes arrive): however full the task queue gets, the observer's
// picture ends as the registry's, and each of its events fits the picture it
// had (no addition of a present device, no removal of an absent one).
TEST_F(RegistryTest, ABurstOfChangesEndsWithTheRegistrysPicture) {
    struct PictureObserver : EngineObserver {
        explicit PictureObserver(std::shared_future<void> gate) : gate(std::move(gate)) {}
        void onDeviceAdd(const Device& device) override { apply(true, device); }
        void onDeviceRemove(const Device& device) override { apply(false, device); }
        void onLog(const std::string&) override {}
        void apply(bool added, const Device& device) {
            // Holds up the first callback, and with it those behind it, until the test opens the
            // gate; after that the wait returns at once.
            gate.wait();
            std::lock_guard<std::mutex> lock(mutex);
            // The same identity the registry uses, uuid and address; a uuid alone would merge two
            // devices.
            const std::string key = device.uuid + " " + device.address;
            // An addition fits when the key is absent, a removal when it is present. Adding a
            // present device compares true with false, removing an absent one false with true, and
            // both count as misfits.
            if (added != (picture.count(key) == 0)) ++misfits;
            if (added) {
                picture.insert(key);
            } else {
                picture.erase(key);
            }
        }
        std::set<std::string> ours(const std::string& prefix) {
            std::lock_guard<std::mutex> lock(mutex);
            std::set<std::string> out;
            for (const auto& key : picture)
                if (key.rfind(prefix, 0) == 0) out.insert(key);
            return out;
        }
        std::shared_future<void> gate;
        std::mutex mutex;
        std::set<std::string> picture;
        int misfits = 0;
    };
    std::promise<void> open;
    PictureObserver picture(open.get_future().share());
    engine->addObserver(&picture);
    const std::string prefix = source + "burst-";
    std::vector<Quarnel::mDNSRecord> all;
    for (int i = 0; i < 200; ++i)
        all.push_back(record("D" + std::to_string(i), "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                             9898, txtOf(prefix + std::to_string(i))));
    // One service after the other appears, then all but every tenth leave.
    std::vector<Quarnel::mDNSRecord> batch;
    // Each batch holds one device more than the one before, so each of the 200 calls causes
    // exactly one addition.
    for (const auto& one : all) {
        batch.push_back(one);
        engine->mDNSRerodFunc(prefix + "source", batch);
    }
    while (!batch.empty()) {
        batch.pop_back();
        std::vector<Quarnel::mDNSRecord> kept = batch;
        // The step of ten starts at the current size, so the kept tail shifts every round and
        // devices also come back. At size 190 the tail is device 190 alone; at 189 it is 189 and
        // 199, so 199 returns while 190 leaves. The last round has an empty batch and keeps 0, 10,
        // up to 190: the 20 devices expected below.
        for (size_t i = batch.size(); i < all.size(); i += 10) kept.push_back(all[i]);
        engine->mDNSRerodFunc(prefix + "source", kept);
    }
    // Opened only after the last batch, so the whole burst has piled up behind the one callback
    // being held.
    open.set_value();

    std::set<std::string> registry;
    std::vector<Device> devices;
    // Asks the registry directly. It already has its final state here, although the observer is
    // still catching up.
    engine->getDevices(devices);
    for (const Device& device : devices)
        if (device.uuid.rfind(prefix, 0) == 0) registry.insert(device.uuid + " " + device.address);
    ASSERT_EQ(registry.size(), 20u);
    // Polls for up to 200 times 25 ms, 5 seconds, and stops as soon as the pictures agree; the
    // EXPECT after it decides.
    for (int round = 0; round < 200 && picture.ours(prefix) != registry; ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(picture.ours(prefix), registry);
    {
        // `misfits` is written by the delivery thread under this mutex, so it is read under it
        // too.
        std::lock_guard<std::mutex> lock(picture.mutex);
        EXPECT_EQ(picture.misfits, 0);
    }
    // `picture` is a local object, so the engine must be given another observer before it is
    // destroyed.
    engine->addObserver(&observer);
}

namespace {

// Records the registry's changes as "+A@1" (added, name A, host 10.0.0.1) and "-A@1".
struct RecordingSink : DeviceRegistry::EventSink {
    void deviceAdded(const Device& device) override { events.push_back("+" + text(device)); }
    void deviceRemoved(const Device& device) override { events.push_back("-" + text(device)); }
    static std::string text(const Device& device) {
        return device.info.name + "@" + device.address.substr(device.address.rfind('.') + 1, 1);
    }
    std::vector<std::string> events;
};

}  // namespace

// The registry on its own: each row hands batches (source and record keys) to
// one registry, then compares every change it reported, in order, with the
// snapshot and the problems of the last batch. Keys: "A" is device A (uuid
// "a") at host 10.0.0.1, "A@2" the same uuid at 10.0.0.2, "A renamed" device
// A with another name and version, "own" a record of the engine's own uuid,
// "other" a record of another service type, "bad" one with a bad ability type.
TEST(DeviceRegistryTest, BatchesToEvents) {
    struct Step {
        const char* source;
        std::vector<std::string> keys;
    };
    // `sources` counts each source that has handed in a batch, even if it holds nothing now: after
    // "one of two sources drops it" s1 is empty and the count is still 2. The same device on two
    // sources is listed once for each, and losing one leaves the other.
    struct Row {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> events;
        std::vector<std::string> snapshot;
        std::size_t sources;
        std::vector<std::string> problems;
    } rows[] = {
        {"add in record order", {{"s1", {"A", "B"}}}, {"+A@1", "+B@1"}, {"A@1", "B@1"}, 1, {}},
        {"remove what the batch lacks", {{"s1", {"A", "B"}}, {"s1", {"B"}}}, {"+A@1", "+B@1", "-A@1"}, {"B@1"}, 1, {}},
        {"removals before additions", {{"s1", {"A", "B"}}, {"s1", {"C", "B"}}}, {"+A@1", "+B@1", "-A@1", "+C@1"},
         {"B@1", "C@1"}, 1, {}},
        {"a new address replaces the device", {{"s1", {"A"}}, {"s1", {"A@2"}}}, {"+A@1", "-A@1", "+A@2"}, {"A@2"}, 1,
         {}},
        {"a new name and version change nothing", {{"s1", {"A"}}, {"s1", {"A renamed"}}}, {"+A@1"}, {"A@1"}, 1, {}},
        {"the same device on two sources", {{"s1", {"A"}}, {"s2", {"A"}}}, {"+A@1", "+A@1"}, {"A@1", "A@1"}, 2, {}},
        {"one of two sources drops it", {{"s1", {"A"}}, {"s2", {"A"}}, {"s1", {}}}, {"+A@1", "+A@1", "-A@1"},
         {"A@1"}, 2, {}},
        {"a record twice is added once", {{"s1", {"A", "A"}}}, {"+A@1"}, {"A@1"}, 1, {}},
        {"own uuid and other types are skipped", {{"s1", {"own", "other", "A"}}}, {"+A@1"}, {"A@1"}, 1, {}},
        {"an empty batch counts its source", {{"s1", {}}}, {}, {}, 1, {}},
        {"a bad ability type is reported, not logged", {{"s1", {"bad"}}}, {"+B@1"}, {"B@1"}, 1,
         {"invalid_argument"}},
    };
    auto make = [](const std::string& key) {
        Quarnel::mDNSRecord r;
        r.type = key == "other" ? "_other._tcp" : kServiceType;
        r.port = 1;
        const std::string letter = key == "own" ? "O" : key == "other" || key == "bad" ? "B" : key.substr(0, 1);
        r.name = key == "A renamed" ? "A2" : letter;
        r.host = "10.0.0." + std::string(key.size() == 3 && key[1] == '@' ? key.substr(2) : "1");
        r.txt = txtOf(key == "own" ? "own-uuid" : std::string(1, static_cast<char>(letter[0] - 'A' + 'a')),
                      key == "A renamed" ? "9.9.9" : "1.1.8.abcdef01");
        // Replaces the valid "3" that txtOf put there.
        if (key == "bad") r.txt["ability_type"] = "abc";
        return r;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The registry reports into the sink, so the sink is declared first and destroyed last.
        // Both are new for each row, which is why rows can reuse the source names s1 and s2.
        RecordingSink sink;
        DeviceRegistry registry(kServiceType, sink);
        std::vector<std::string> problems;
        for (const Step& step : row.steps) {
            std::vector<Quarnel::mDNSRecord> records;
            for (const std::string& key : step.keys) records.push_back(make(key));
            // Overwritten at each step, so the problems of the last batch are what remains. The
            // third argument is the engine's own uuid, which makes the "own" record one to skip.
            problems = registry.apply(step.source, records, "own-uuid");
        }
        // No waiting is needed: the registry calls the sink during apply.
        EXPECT_EQ(sink.events, row.events);
        const DeviceRegistry::Snapshot snapshot = registry.snapshot();
        std::vector<std::string> listed;
        for (const Device& device : snapshot.devices) listed.push_back(RecordingSink::text(device));
        EXPECT_EQ(listed, row.snapshot);
        EXPECT_EQ(snapshot.sources, row.sources);
        EXPECT_EQ(problems, row.problems);
    }
}

// A delivery task that a queue full of other work drops is posted again with
// the next change, and nothing that waited is lost.
TEST(DeviceEventsTest, ADeliveryDroppedByAFullQueueComesWithTheNextChange) {
    auto queue = std::make_shared<TaskQueue>();
    std::mutex mutex;
    std::vector<std::string> delivered;
    // The first function posts a delivery task and may lose it when the queue is full; the second
    // receives each change when a task runs. Capturing the shared_ptr by value keeps the queue
    // alive for as long as `events` may post to it.
    auto events = DeviceEvents::create([queue](DeviceEvents::Task task) { queue->Async(std::move(task)); },
                                       [&](bool added, const Device& device) {
                                           std::lock_guard<std::mutex> lock(mutex);
                                           delivered.push_back((added ? "+" : "-") + device.uuid);
                                       });
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // One task more than kMaxPending: the one that runs waits for `released`, the others take the
    // places behind it.
    for (size_t i = 0; i <= TaskQueue::kMaxPending; ++i) queue->Async([released] { released.wait(); });
    Device a;
    a.uuid = "a";
    events->push(true, a);  // its delivery does not fit the queue
    release.set_value();
    Device b;
    b.uuid = "b";
    // The queue has room again once a task of ours gets in and runs.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    // A task posted to a full queue may be dropped, so a new one is posted every 10 ms until one
    // has run, for at most 5 seconds. The flag is shared because leftover copies can run after
    // this loop has ended.
    for (int round = 0; round < 500 && !ran->load(); ++round) {
        queue->Async([ran] { ran->store(true); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This push posts a delivery again, and that one brings "a" along, in front of "b".
    events->push(true, b);
    std::vector<std::string> got;
    // Polls for up to 2 seconds, copying under the lock because the queue's thread writes
    // `delivered`.
    for (int round = 0; round < 400; ++round) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            got = delivered;
        }
        if (got.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"+a", "+b"}));
}

TEST(TxtRecordTest, SevenKeysInKeyOrder) {
    DeviceInformation info;
    info.os = "linux";
    info.cpu = "x86";
    info.describe = "desk";
    TxtRecord txt = buildTxtRecord(info, 9898, "u-1", "1.1.8.0123abcd");
    // Copied to a vector so that the order of iteration is compared as well as the content. No
    // ability type was set above, so "1" is the default of DeviceInformation.
    std::vector<std::pair<std::string, std::string>> items(txt.begin(), txt.end());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, std::string>>{{"ability_type", "1"},
                                                                       {"cpu", "x86"},
                                                                       {"describe", "desk"},
                                                                       {"os", "linux"},
                                                                       {"port", "9898"},
                                                                       {"uuid", "u-1"},
                                                                       {"version", "1.1.8.0123abcd"}}));
}

TEST(TxtRecordTest, SecureEngineAdvertisesItsFingerprintUncutAndPeersReadIt) {
    DeviceInformation info;
    // 400 characters each, more than the 255 bytes one TXT string can hold, so these three have to
    // be cut to make the record fit.
    for (std::string* value : {&info.os, &info.cpu, &info.describe}) *value = std::string(400, 'x');
    const std::string fingerprint(64, 'f');
    TxtRecord txt = buildTxtRecord(info, 9898, std::string(36, 'u'), "1.1.8.0123abcd", fingerprint);
    EXPECT_EQ(txt["secure"], "1");
    EXPECT_EQ(txt["fingerprint"], fingerprint) << "never cut, even beside values cut to fit";
    size_t total = 0;
    // The size on the wire: a length byte, the key, "=" and the value. "secure=1" takes 1 + 6 + 1
    // + 1 = 9 bytes.
    for (const auto& [key, value] : txt) total += 1 + key.size() + 1 + value.size();
    EXPECT_LE(total, Quarnel::kMaxTxtBytes);

    Device device = deviceFromRecord(record("S", "10.1.2.3", 9898, {{"secure", "1"}, {"fingerprint", fingerprint}}));
    EXPECT_TRUE(device.secure);
    EXPECT_EQ(device.fingerprint, fingerprint);
    // Built without a fingerprint and read back: a missing "secure" key means a plain device.
    Device plain = deviceFromRecord(record("P", "10.1.2.3", 9898, buildTxtRecord(DeviceInformation{}, 1, "u", "v")));
    EXPECT_FALSE(plain.secure);
    EXPECT_TRUE(plain.fingerprint.empty());
    // The key is left out altogether, not written as "0".
    EXPECT_EQ(buildTxtRecord(DeviceInformation{}, 1, "u", "v").count("secure"), 0u) << "plain records unchanged";
}

TEST(TxtRecordTest, LongValuesAreCutAtACharacterBoundaryWithAWarning) {
    testsupport::LineRecorder lines;
    // This case has no fixture, so it routes the logger's lines to its own recorder; the shutdown
    // below comes while `lines`, which the callback refers to, still exists.
    Quarnel::LoggerConfiguration quiet;
    quiet.ownOutput = false;
    Quarnel::ILogger::instance()->configure(quiet);
    Quarnel::ILogger::instance()->setOutputCallback([&](const std::string& line) { lines.add(line); });
    DeviceInformation info;
    std::string e;
    for (int i = 0; i < 300; ++i) e += "\xC3\xA9";  // 600 bytes of "é"
    info.describe = e;
    info.cpu = "x86";
    TxtRecord txt = buildTxtRecord(info, 1, "u", "v");
    // "describe=" takes 9 of the 255 bytes, which leaves at most 246 for the value. Each "é" is
    // two bytes, so an odd size would mean half a character at the end.
    EXPECT_LE(std::string("describe=").size() + txt["describe"].size(), 255u);
    EXPECT_EQ(txt["describe"].size() % 2, 0u) << "no character split";
    EXPECT_EQ(e.compare(0, txt["describe"].size(), txt["describe"]), 0) << "a prefix";
    EXPECT_EQ(txt["cpu"], "x86");
    // The new size is taken from the result, so the test requires the warning to agree with the
    // cut without fixing the exact length.
    EXPECT_TRUE(lines.hasMessage(kTag, "mDNS TXT value too long, cut key:describe from 600 to " +
                                           std::to_string(txt["describe"].size()) + " bytes"));
    Quarnel::ILogger::instance()->shutdown();

    // A record over the total: the longest values give way first.
    TxtRecord big;
    // Each string fits by itself, "k1=" and 250 bytes being 253, so it is the sum that has to
    // shrink: 6 times 254 bytes plus 8 for "small" make 1532.
    for (const char* key : {"k1", "k2", "k3", "k4", "k5", "k6"}) big[key] = std::string(250, 'x');
    big["small"] = "s";
    fitTxtRecord(big);
    size_t total = 0;
    for (const auto& [key, value] : big) total += 1 + key.size() + 1 + value.size();
    EXPECT_LE(total, Quarnel::kMaxTxtBytes);
    EXPECT_EQ(big["small"], "s");
    EXPECT_GT(big["k6"].size(), 150u) << "cut evenly, not one value emptied";
}

TEST(TxtRecordTest, AdvertisedName) {
    EXPECT_EQ(advertisedName("Kitchen", "0123456789ab"), "Kitchen");
    // Without a name, the start of the uuid, here its first 8 characters, tells devices apart.
    EXPECT_EQ(advertisedName("", "0123abcd-9999"), "Oblinor-0123abcd");
    std::string longName;
    for (int i = 0; i < 40; ++i) longName += "\xE2\x82\xAC";  // 120 bytes of "€"
    const std::string cut = advertisedName(longName, "u");
    // 63 bytes is the longest DNS label; it holds exactly 21 of the three-byte characters.
    EXPECT_EQ(cut.size(), 63u);
    // The text is 5 bytes long. A limit of 4 would keep two of the three bytes of "€", so the
    // whole character goes and "ab" is left; a limit of 5 keeps it all.
    EXPECT_EQ(cutUtf8("ab\xE2\x82\xAC", 4), "ab");
    EXPECT_EQ(cutUtf8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
    EXPECT_EQ(cutUtf8("abc", 0), "");
}

// An application's onLog that asks for the device list: getDevices writes its
// own line, which reaches that onLog on the same thread.
TEST(RegistryLogTest, OnLogMayCallGetDevices) {
    // Each getDevices writes a line, which could call onLog again and so on without end. The case
    // passes only if that chain stops and no lock is taken twice on the way. `calls` rises once
    // the inner getDevices has returned.
    struct ListingLogObserver : testsupport::QuietEngineObserver {
        void onLog(const std::string&) override {
            std::vector<Device> all;
            Engine::instance()->getDevices(all);
            ++calls;
        }
        std::atomic<int> calls{0};
    } observer;
    Engine* engine = Engine::instance();
    EngineConfiguration configuration;
    configuration.enableBeingControlled = false;
    configuration.enableBeingSearched = false;
    configuration.enableSearch = false;
    configuration.networkInterfaceNames = {"lo"};
    configuration.log.level = LOG_LEVEL_DEBUG;
    configuration.log.logOut = true;
    // Added before initialize, so that lines written during the start can reach this onLog as
    // well.
    engine->addObserver(&observer);
    engine->initialize(configuration);
    // With a limit of 10 seconds a deadlock shows up as a failure and does not stall the whole
    // run.
    testsupport::expectFinishesWithin(std::chrono::seconds(10), "getDevices with an onLog that calls getDevices", [&] {
        std::vector<Device> all;
        engine->getDevices(all);
    });
    EXPECT_GT(observer.calls.load(), 0) << "the getDevices line reached onLog";
    engine->release();
    // The observer is a local object, so it is detached before the function ends.
    engine->addObserver(nullptr);
}
