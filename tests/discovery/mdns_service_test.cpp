// Quarnel::ImDNSService on lo: advertising, browsing and resolving between
// services of one process, TXT items, goodbyes, name conflicts, refused input,
// callbacks that call back into the service, create/destroy cycles,
// known-answer suppression against a hand-made querier, and unicast answers
// to a one-shot querier (one not on port 5353).
// Each run uses a service type of its own, so that other stacks on lo (other
// tests, other engines) never show up here.
#include "Quarnel/mDNS.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Quarnel/Logger.h"
#include "mdns/DnsMessage.h"

using namespace std::chrono_literals;

namespace {

// The pid, cut to five digits, separates processes and the counter separates calls: pid 1234567
// gives "_qt34567x1._tcp" first, then "_qt34567x2._tcp". The cut keeps the label short, since a
// DNS-SD service name may have at most 15 characters after the underscore.
std::string uniqueType() {
    static int counter = 0;
    return "_qt" + std::to_string(getpid() % 100000) + "x" + std::to_string(++counter) + "._tcp";
}

// Keeps the snapshots a service delivers.
class Snapshots {
public:
    // The returned function holds a plain pointer to this object, so a service that still has it
    // must be destroyed first. That is why the tests declare their Snapshots before the services.
    Quarnel::mDNSRecordCallback callback() {
        return [this](const std::string& source, const std::vector<Quarnel::mDNSRecord>& records) {
            std::lock_guard<std::mutex> lock(mutex);
            sources.push_back(source);
            // Each delivery replaces the one before it and nothing is merged, so a name missing
            // from the newest list counts as gone.
            latest = records;
            ++count;
            changed.notify_all();
        };
    }
    // Waits until the newest snapshot satisfies `test`.
    template <typename Test>
    bool waitFor(Test test, std::chrono::milliseconds timeout = 8000ms) {
        // `test` runs with the mutex held, so it must not call last() or sourceNames(): they lock
        // the same non-recursive mutex.
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked before the first wait, so a list that came earlier counts too.
        // `latest` starts out empty, so a test for absence also holds before anything was
        // delivered; wait for the name to appear before waiting for it to go.
        return changed.wait_for(lock, timeout, [&] { return test(latest); });
    }
    // Waits until `calls` lists were delivered in all.
    bool waitForCalls(int calls, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        // Counting deliveries tells an empty list from no list at all, which `latest` alone cannot
        // do.
        return changed.wait_for(lock, timeout, [&] { return count >= calls; });
    }
    // Returns a copy, so the caller can read it without the lock while further lists arrive.
    std::vector<Quarnel::mDNSRecord> last() {
        std::lock_guard<std::mutex> lock(mutex);
        return latest;
    }
    std::vector<std::string> sourceNames() {
        std::lock_guard<std::mutex> lock(mutex);
        return sources;
    }

private:
    // Guards the four fields below; the callback and the waiting test may run on different
    // threads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Quarnel::mDNSRecord> latest;
    std::vector<std::string> sources;
    int count = 0;
};

// The result points into `records` and is valid only as long as that vector is alive and
// unchanged. It is null when the name is absent, so the wait conditions can return it as a yes or
// no.
const Quarnel::mDNSRecord* findNamed(const std::vector<Quarnel::mDNSRecord>& records, const std::string& name) {
    for (const auto& record : records)
        if (record.name == name) return &record;
    return nullptr;
}

class MdnsServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Quarnel::LoggerConfiguration quiet;
        // Setting the variable to anything, even an empty string, turns the output on: only its
        // presence is checked.
        quiet.ownOutput = getenv("MDNS_TEST_VERBOSE") != nullptr;
        quiet.level = 3;
        Quarnel::ILogger::instance()->configure(quiet);
    }
    // Runs after the test body has returned, so the services held in the body's local variables
    // are gone before the logger shuts down.
    void TearDown() override { Quarnel::ILogger::instance()->shutdown(); }
    // GoogleTest builds a new fixture object for each test, so every test gets a fresh type and
    // does not see records left by the one before it.
    const std::string type = uniqueType();
    const std::string tag = std::to_string(getpid());
};

}  // namespace

TEST_F(MdnsServiceTest, BrowserResolvesAdvertisementWithTxtAndSeesItsGoodbye) {
    Snapshots snapshots;  // outlives the services that call it
    auto advertiser = Quarnel::ImDNSService::create("lo");
    auto browser = Quarnel::ImDNSService::create("lo");
    browser->setRecordCallback(snapshots.callback());
    ASSERT_EQ(browser->startBrowse(type), 0);
    // The values cover the awkward cases: an empty value, one that itself holds '=' (the item
    // "eq=x=y" must be split at its first '=' only) and bytes outside ASCII.
    const std::map<std::string, std::string> txt{{"a", "1"}, {"empty", ""}, {"eq", "x=y"}, {"utf8", "gr\xC3\xBC\xC3\x9F"}};
    const std::string name = "svc " + tag;  // blanks and case are kept
    ASSERT_EQ(advertiser->registerService(type, name, 4321, txt), 0);

    ASSERT_TRUE(snapshots.waitFor([&](const auto& records) { return findNamed(records, name); }));
    // Copies the record: last() returns a temporary vector that dies at the end of this statement,
    // and a pointer kept from findNamed would then dangle.
    const Quarnel::mDNSRecord record = *findNamed(snapshots.last(), name);
    EXPECT_EQ(record.host, "127.0.0.1");
    EXPECT_EQ(record.port, 4321u);
    EXPECT_EQ(record.type, type);
    EXPECT_EQ(record.txt, txt);
    for (const auto& source : snapshots.sourceNames()) EXPECT_EQ(source, "lo");

    ASSERT_EQ(advertiser->unregisterService(type), 0);
    EXPECT_TRUE(snapshots.waitFor([&](const auto& records) { return !findNamed(records, name); }, 5000ms))
        << "the goodbye removes it within seconds";
}

TEST_F(MdnsServiceTest, TheInitialBrowseEndsWithAListEvenWhenEmpty) {
    Snapshots snapshots;  // outlives the service that calls it
    auto browser = Quarnel::ImDNSService::create("lo");
    browser->setRecordCallback(snapshots.callback());
    ASSERT_EQ(browser->startBrowse(type), 0);  // a type of this run: nothing to find
    // The delivery has to be waited for first. Without this the check for an empty list would pass
    // even if the callback never ran.
    EXPECT_TRUE(snapshots.waitForCalls(1, 5000ms)) << "no list came: a receiver cannot drop what it knew";
    EXPECT_TRUE(snapshots.last().empty());
}

TEST_F(MdnsServiceTest, DestroyingTheAdvertiserSendsGoodbyes) {
    Snapshots snapshots;  // outlives the services that call it
    auto browser = Quarnel::ImDNSService::create("lo");
    browser->setRecordCallback(snapshots.callback());
    browser->startBrowse(type);
    const std::string name = "gone " + tag;
    {
        // Nothing calls unregisterService here: the advertiser is destroyed at the end of this
        // block while still registered, so the removal awaited below has to come from its
        // destruction.
        auto advertiser = Quarnel::ImDNSService::create("lo");
        advertiser->registerService(type, name, 1, {});
        ASSERT_TRUE(snapshots.waitFor([&](const auto& records) { return findNamed(records, name); }));
    }
    EXPECT_TRUE(snapshots.waitFor([&](const auto& records) { return !findNamed(records, name); }, 5000ms));
}

TEST_F(MdnsServiceTest, ChangedTxtIsReportedAgain) {
    Snapshots snapshots;  // outlives the services that call it
    auto advertiser = Quarnel::ImDNSService::create("lo");
    auto browser = Quarnel::ImDNSService::create("lo");
    browser->setRecordCallback(snapshots.callback());
    browser->startBrowse(type);
    const std::string name = "txt " + tag;
    advertiser->registerService(type, name, 1, {{"v", "1"}});
    ASSERT_TRUE(snapshots.waitFor([&](const auto& records) { return findNamed(records, name); }));
    // The same type and name registered again on the same service is an update, not a conflict:
    // the record must keep its name and carry the new port and TXT.
    advertiser->registerService(type, name, 2, {{"v", "2"}});
    EXPECT_TRUE(snapshots.waitFor([&](const auto& records) {
        const auto* record = findNamed(records, name);
        // Port and TXT must both be new in the same list, so one that mixes old and new values
        // does not end the wait. The null check comes first because the record may be absent from
        // a list in between.
        return record && record->txt.at("v") == "2" && record->port == 2u;
    }));
}

TEST_F(MdnsServiceTest, ConflictingNameTakesTheNextOne) {
    Snapshots snapshots;  // outlives the services that call it
    auto first = Quarnel::ImDNSService::create("lo");
    auto second = Quarnel::ImDNSService::create("lo");
    auto browser = Quarnel::ImDNSService::create("lo");
    browser->setRecordCallback(snapshots.callback());
    browser->startBrowse(type);
    const std::string name = "twin " + tag;
    first->registerService(type, name, 1, {{"who", "first"}});
    // The first service must be listed before the second registers. Otherwise both could claim the
    // name at once, and this would not be the case of a name already taken.
    ASSERT_TRUE(snapshots.waitFor([&](const auto& records) { return findNamed(records, name); }));
    second->registerService(type, name, 2, {{"who", "second"}});
    // Two stacks on one host share port 5353, so an answer to a probe may reach
    // the other stack: which of the two renames itself is not fixed here (it is
    // between hosts, see the namespace tests), only that both end up listed.
    auto owners = [&](const std::vector<Quarnel::mDNSRecord>& records) {
        // Collects the "who" values found under the two names the pair may end up with. A name
        // that is not listed adds nothing, so the set is complete only when both services are
        // there, whichever of them was renamed.
        std::set<std::string> who;
        for (const std::string& listed : {name, name + " #2"})
            if (const auto* record = findNamed(records, listed)) who.insert(record->txt.at("who"));
        return who;
    };
    EXPECT_TRUE(snapshots.waitFor([&](const auto& records) {
        // The size check also rules out a leftover third record, such as an old entry of the
        // service that renamed itself.
        return owners(records) == std::set<std::string>{"first", "second"} && records.size() == 2;
    })) << "listed: " << snapshots.last().size();
}

TEST_F(MdnsServiceTest, RefusesWhatCannotBeAdvertised) {
    auto service = Quarnel::ImDNSService::create("lo");
    // The rows sit just past a limit where there is one. An item is key, '=' and value, so "k"
    // with 254 bytes makes 256, one over the 255 a length byte can express. In the last row each
    // item is only 253 bytes and fits by itself; it is their sum that must be refused.
    struct Row {
        const char* what;
        std::string type, name;
        int port;
        std::map<std::string, std::string> txt;
    } rows[] = {
        {"empty name", type, "", 1, {}},
        {"name of 64 bytes", type, std::string(64, 'n'), 1, {}},
        {"bad type", "no-type", "n", 1, {}},
        {"port out of range", type, "n", 70000, {}},
        {"TXT item of 256 bytes", type, "n", 1, {{"k", std::string(254, 'v')}}},
        {"key with =", type, "n", 1, {{"a=b", "v"}}},
        {"empty key", type, "n", 1, {{"", "v"}}},
        {"TXT record over the limit", type, "n", 1,
         {{"k1", std::string(250, 'v')}, {"k2", std::string(250, 'v')}, {"k3", std::string(250, 'v')},
          {"k4", std::string(250, 'v')}, {"k5", std::string(250, 'v')}}},
    };
    for (const Row& row : rows) EXPECT_EQ(service->registerService(row.type, row.name, row.port, row.txt), -1) << row.what;
    // The largest accepted sizes: a name of 63 bytes and an item of 1 + 1 + 253 = 255 bytes. It
    // uses the same service as the refused rows, so it also shows that a refusal leaves the
    // service usable.
    EXPECT_EQ(service->registerService(type, std::string(63, 'n'), 1, {{"k", std::string(253, 'v')}}), 0);
    EXPECT_EQ(service->startBrowse("bad"), -1);
    EXPECT_EQ(service->stopBrowse(type), 0) << "stopping what never started is fine";
    EXPECT_EQ(service->unregisterService("_none._tcp"), 0);
}

TEST_F(MdnsServiceTest, CallbackMayCallBackIntoItsService) {
    std::atomic<int> calls{0};  // these outlive the services that use them
    std::mutex mutex;
    std::condition_variable done;
    auto service = Quarnel::ImDNSService::create("lo");
    auto advertiser = Quarnel::ImDNSService::create("lo");
    const std::string name = "echo " + tag;
    service->setRecordCallback([&](const std::string&, const std::vector<Quarnel::mDNSRecord>& records) {
        // Lists without the advertiser's name are ignored, so the calls below run only once there
        // is a real record to react to.
        if (!findNamed(records, name)) return;
        // Every operation from inside the callback: none may deadlock.
        service->registerService(type, "reply " + tag, 5, {{"k", "v"}});
        service->stopBrowse(type);
        service->startBrowse(type);
        service->unregisterService(type);
        // Replaces the function that is running at this moment. The lines after it still use its
        // captures, so the service has to keep the old function alive until it returns.
        service->setRecordCallback([&](const std::string&, const std::vector<Quarnel::mDNSRecord>&) {});
        // Locked only after the calls into the service, so the test's own mutex cannot be part of
        // a deadlock there. Counting under the lock also means the waiting thread cannot miss the
        // notification.
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        done.notify_all();
    });
    service->startBrowse(type);
    advertiser->registerService(type, name, 1, {});
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, 8s, [&] { return calls.load() > 0; }));
}

TEST_F(MdnsServiceTest, CallbackSetAfterTheRecordsWereFoundStillGetsThem) {
    Snapshots snapshots;  // outlives the services that call it
    auto advertiser = Quarnel::ImDNSService::create("lo");
    const std::string name = "late " + tag;
    advertiser->registerService(type, name, 1, {});
    auto browser = Quarnel::ImDNSService::create("lo");
    browser->startBrowse(type);
    std::this_thread::sleep_for(2500ms);  // found meanwhile, with no callback to take it
    // The record was found earlier and need not change again, so the service has to hand over what
    // it already knows when a callback is set.
    browser->setRecordCallback(snapshots.callback());
    EXPECT_TRUE(snapshots.waitFor([&](const auto& records) { return findNamed(records, name); }, 3000ms));
}

TEST_F(MdnsServiceTest, RestartsManyTimesInOneProcess) {
    Snapshots snapshots;  // outlives the services that call it
    for (int cycle = 0; cycle < 15; ++cycle) {
        auto service = Quarnel::ImDNSService::create("lo");
        service->setRecordCallback([](const std::string&, const std::vector<Quarnel::mDNSRecord>&) {});
        ASSERT_EQ(service->registerService(type, "cycle " + tag + " " + std::to_string(cycle), 1, {{"c", "1"}}), 0);
        ASSERT_EQ(service->startBrowse(type), 0);
        // Cycles 0, 3, 6, 9 and 12 let the service run for 100 ms before it is destroyed; the
        // others destroy it straight after the calls. Both early and later stages of its start are
        // thus interrupted, with the registration and the browse still active.
        if (cycle % 3 == 0) std::this_thread::sleep_for(100ms);
    }
    // Still works after the cycles.
    auto advertiser = Quarnel::ImDNSService::create("lo");
    auto browser = Quarnel::ImDNSService::create("lo");
    browser->setRecordCallback(snapshots.callback());
    browser->startBrowse(type);
    advertiser->registerService(type, "after " + tag, 1, {});
    EXPECT_TRUE(snapshots.waitFor([&](const auto& records) { return findNamed(records, "after " + tag); }));
}

TEST_F(MdnsServiceTest, DestroyedWhileCallbacksAreDelivered) {
    auto advertiser = Quarnel::ImDNSService::create("lo");
    // Registers one name five times in a row, with ports 1 to 5, so that browsers have changes to
    // report.
    for (int i = 0; i < 5; ++i) advertiser->registerService(type, "busy " + tag, 1 + i, {{"i", std::to_string(i)}});
    for (int round = 0; round < 5; ++round) {
        auto browser = Quarnel::ImDNSService::create("lo");
        std::atomic<int> calls{0};
        browser->setRecordCallback([&](const std::string&, const std::vector<Quarnel::mDNSRecord>&) {
            ++calls;
            // A slow callback makes it more likely that the destruction below meets one that is
            // still running.
            std::this_thread::sleep_for(20ms);
        });
        browser->startBrowse(type);
        // The rounds wait 0, 300, 600, 900 and 1200 ms, so the browser is destroyed at different
        // stages of its browse.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 * round));
        // The explicit reset matters: `calls` is declared after `browser` and would be destroyed
        // before it at the end of the round, while a callback could still be counting.
        browser.reset();  // no callback runs after this
        int seen = calls.load();
        // A callback counts before it sleeps, so one started within these 50 ms would show in the
        // comparison.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(calls.load(), seen);
    }
}

namespace {

// A querier of our own on lo: sends hand-made queries to the group and tells
// whether a response naming `label` came back.
class RawQuerier {
public:
    RawQuerier() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1, zero = 0;
        // Must be set before bind: port 5353 is shared with the sockets of the services under
        // test.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // On Linux a socket bound to the wildcard address otherwise also receives groups that
        // other sockets of the host joined. With this off, only the membership added below counts.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(5353);
        // The constructor cannot fail a test by itself, so it records the result and the tests
        // assert `bound` before they query.
        bound = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        ip_mreqn group{};
        group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
        group.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
        // Sends the queries out on lo as well; otherwise the routing table would pick the
        // interface for the group.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &group, sizeof group);
    }
    ~RawQuerier() { close(fd); }
    // A PTR query for `type` (e.g. "_x._tcp"), with `instance` as its one
    // known answer when knownTtl > 0.
    void query(const std::string& type, const std::string& instance, uint32_t knownTtl) {
        // The 12-byte DNS header: id 0, flags 0 (a query), one question, and an answer count of 1
        // when a known answer follows. The brace form keeps the zero bytes, at which a C string
        // would end.
        std::string packet{0, 0, 0, 0, 0, 1, 0, static_cast<char>(knownTtl > 0 ? 1 : 0), 0, 0, 0, 0};
        const std::size_t dot = type.find('.');
        // Writes the name as length-prefixed labels: "_x._tcp" becomes "_x", "_tcp" and "local".
        for (const std::string& label : {type.substr(0, dot), type.substr(dot + 1), std::string("local")}) {
            packet += static_cast<char>(label.size());
            packet += label;
        }
        // The zero byte ends the name; then come type 12 (PTR) and class 1 (IN).
        packet += std::string{0, 0, 12, 0, 1};
        if (knownTtl > 0) {
            // 0xC0 0x0C is a compression pointer to offset 12, where the question's name starts
            // right after the header. The known answer is thus a PTR record of the same name.
            packet += std::string{'\xC0', 12, 0, 12, 0, 1};
            // The TTL goes out in network byte order, highest byte first: 100 becomes 0, 0, 0,
            // 100.
            for (int shift : {24, 16, 8, 0}) packet += static_cast<char>((knownTtl >> shift) & 0xFF);
            // The data length covers the label's length byte, the label and the two-byte pointer
            // back to the type: an instance of 7 bytes gives 10. The instance is written as one
            // label, so it may have at most 63 bytes.
            packet += std::string{0, static_cast<char>(instance.size() + 3), static_cast<char>(instance.size())};
            packet += instance + std::string{'\xC0', 12};
        }
        char old[9000];
        while (recv(fd, old, sizeof old, MSG_DONTWAIT) > 0) {
        }  // what came before the query (announcements) does not count
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(5353);
        group.sin_addr.s_addr = inet_addr("224.0.0.251");
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
    // Whether a response holding `label` arrives within `timeout`.
    bool responseNaming(const std::string& label, std::chrono::milliseconds timeout) {
        // With its length byte in front, the label matches only as a whole label on the wire, not
        // as the tail or the beginning of a longer name.
        const std::string wanted = static_cast<char>(label.size()) + label;
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Recomputed on each pass, so unrelated packets cannot stretch the wait beyond
            // `timeout`.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[9000];
            const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
            // The size check comes first: it covers a failed recv (-1) and anything shorter than a
            // header, so the flag byte is read only when it was received. The top bit of that byte
            // marks a response, which also skips our own query if it loops back.
            if (size < 12 || !(buffer[2] & 0x80)) continue;  // not a response
            if (std::string(buffer, static_cast<std::size_t>(size)).find(wanted) != std::string::npos) return true;
        }
    }
    bool bound = false;

private:
    int fd = -1;
};

}  // namespace

TEST_F(MdnsServiceTest, AQueryThatListsThePointerAsKnownIsNotAnswered) {
    Snapshots snapshots;  // outlives the services that call it
    auto advertiser = Quarnel::ImDNSService::create("lo");
    const std::string name = "ka " + tag;
    ASSERT_EQ(advertiser->registerService(type, name, 1, {}), 0);
    {
        // This browser only proves that the name is announced. It is gone before the querier
        // starts, so its own queries cannot draw an answer that would be counted below.
        auto browser = Quarnel::ImDNSService::create("lo");
        browser->setRecordCallback(snapshots.callback());
        browser->startBrowse(type);
        ASSERT_TRUE(snapshots.waitFor([&](const auto& records) { return findNamed(records, name); }));
    }
    RawQuerier querier;
    ASSERT_TRUE(querier.bound);
    // mDNS suppresses an answer when the known TTL is at least half the record's real one. With a
    // real TTL of 120, for instance, half is 60: 100 suppresses the answer and 5 does not. A
    // knownTtl of 0 sends no known answer at all.
    struct Row {
        const char* what;
        uint32_t knownTtl;
        bool answered;
    } rows[] = {
        {"known with a long TTL left", 100, false},
        {"known with under half its TTL left", 5, true},
        {"not known", 0, true},
    };
    for (const Row& row : rows) {
        std::this_thread::sleep_for(1200ms);  // a shared record is multicast at most once a second
        querier.query(type, name, row.knownTtl);
        // The row that expects silence always waits out the full 800 ms; the others return as soon
        // as the answer arrives.
        EXPECT_EQ(querier.responseNaming(name, 800ms), row.answered) << row.what;
    }
}

namespace {

// A one-shot querier on lo: its own ephemeral port, not in the group, so that
// only answers sent to it unicast reach it.
class OneShotQuerier {
public:
    OneShotQuerier() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // Bound to the loopback address with port 0, so the kernel picks a free port. Datagrams
        // addressed to the multicast group do not match this address.
        local.sin_addr.s_addr = inet_addr("127.0.0.1");
        bound = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        ip_mreqn lo{};
        lo.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    }
    ~OneShotQuerier() { close(fd); }
    void ask(uint16_t id, const Quarnel::mdns::DnsQuestion& question) {
        Quarnel::mdns::DnsWriter writer(1400);
        writer.addQuestion(question);
        const std::vector<uint8_t> packet = writer.finish(id, 0);
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(5353);
        group.sin_addr.s_addr = inet_addr("224.0.0.251");
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
    // The first response within `timeout` with an answer satisfying `match`
    // (other stacks on lo may answer too).
    template <typename Match>
    std::optional<Quarnel::mdns::DnsMessage> responseWith(Match match, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            uint8_t buffer[9000];
            const ssize_t size = recv(fd, buffer, sizeof buffer, 0);
            Quarnel::mdns::DnsMessage message;
            // The size is checked before the cast, since -1 would turn into a huge length. Packets
            // that do not parse and queries are skipped, and the wait goes on with the time that
            // is left.
            if (size <= 0 || !Quarnel::mdns::parseMessage(buffer, static_cast<std::size_t>(size), message) ||
                !message.isResponse())
                continue;
            for (const auto& record : message.answers)
                if (match(record)) return message;
        }
    }
    bool bound = false;

private:
    int fd = -1;
};

// Every dot separates labels, so an instance name that may itself contain dots must not pass
// through here.
Quarnel::mdns::DnsName dottedName(const std::string& text) {
    std::vector<std::string> labels;
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        // For the last label `dot` is npos; the count is then larger than the rest of the text,
        // and substr stops at its end.
        labels.push_back(text.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return Quarnel::mdns::makeName(std::move(labels));
}

}  // namespace

// A querier not on port 5353 gets its answer sent to its own port, with its
// id and question repeated, cache-flush bits cleared and TTLs of at most 10 s:
// the service type enumeration, the type's instances and the instance's SRV.
TEST_F(MdnsServiceTest, AOneShotQuerierGetsAUnicastAnswer) {
    using namespace Quarnel::mdns;
    auto advertiser = Quarnel::ImDNSService::create("lo");
    const std::string name = "oneshot " + tag;
    ASSERT_EQ(advertiser->registerService(type, name, 4242, {{"k", "v"}}), 0);
    {
        Snapshots snapshots;
        auto browser = Quarnel::ImDNSService::create("lo");
        browser->setRecordCallback(snapshots.callback());
        browser->startBrowse(type);
        ASSERT_TRUE(snapshots.waitFor([&](const auto& records) { return findNamed(records, name); }));
        browser.reset();
    }
    const DnsName typeName = dottedName(type + ".local");
    DnsName instanceName = typeName;
    // The instance name goes in as one label in front of the type, with its blank kept, giving
    // four labels in all.
    instanceName.labels.insert(instanceName.labels.begin(), name);
    // The rows follow the steps of a real lookup: the enumeration leads to the type, the type to
    // the instance, and the instance to its SRV.
    struct Row {
        const char* what;
        DnsName asked;
        uint16_t qtype;
        DnsName answerName;
        DnsName answerTarget;  // of the PTR, or the SRV's name again
    } rows[] = {
        {"service type enumeration", dottedName("_services._dns-sd._udp.local"), kTypePtr,
         dottedName("_services._dns-sd._udp.local"), typeName},
        {"instances of the type", typeName, kTypePtr, typeName, instanceName},
        {"the instance's SRV", instanceName, kTypeSrv, instanceName, instanceName},
    };
    OneShotQuerier querier;
    ASSERT_TRUE(querier.bound);
    uint16_t id = 0x5100;
    for (const Row& row : rows) {
        DnsQuestion question;
        question.name = row.asked;
        question.type = row.qtype;
        // Each row has its own id, starting at 0x5101, so an answer left over from an earlier row
        // would fail the id check below.
        querier.ask(++id, question);
        // An SRV is recognised by its port, because its target is a host name this test does not
        // know; answerTarget is compared only for the PTR rows.
        const auto ours = [&](const DnsRecord& record) {
            return record.type == row.qtype && record.name == row.answerName &&
                   (row.qtype == kTypeSrv ? record.port == 4242 : record.target == row.answerTarget);
        };
        auto response = querier.responseWith(ours, 2000ms);
        ASSERT_TRUE(response) << row.what << ": no unicast answer";
        EXPECT_EQ(response->id, id) << row.what;
        ASSERT_EQ(response->questions.size(), 1u) << row.what;
        EXPECT_TRUE(response->questions[0].name == row.asked) << row.what;
        EXPECT_EQ(response->questions[0].type, row.qtype) << row.what;
        for (const DnsRecord& record : response->answers) {
            // The response may hold further answers; the flag and TTL checks apply only to the
            // record that was asked for.
            if (!ours(record)) continue;
            EXPECT_FALSE(record.cacheFlush) << row.what;
            EXPECT_LE(record.ttl, 10u) << row.what;
            // A TTL of 0 would be a goodbye, telling the querier that the record is gone.
            EXPECT_GT(record.ttl, 0u) << row.what;
        }
    }
}
