// Two engine processes in two network namespaces joined by veth (root only):
// what a browsing engine learns of an advertising one, removal on release,
// two interface names, the two switches, and name conflicts between hosts.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "support/Processes.h"

using namespace discoverytest;
using namespace std::chrono_literals;

namespace {

// Each test builds a fresh pair of namespaces, starts one engine process on each side and checks
// the JSON events they print. Options go in on the command line, commands go in through standard
// input, and waitFor consumes output lines in order until one matches or the time-out passes. A
// line that was read past is not offered to a later waitFor, so the order of waits matters;
// sawEvent still finds it among the lines kept. Engines meet only over the veth links, so what one
// reports about the other came through the network.
const std::string kProbe = OBLINOR_PROBE;

// The returned predicate holds its own copy of the name, so it may outlive the argument. An event
// without a name compares as "" and does not match. The comparison is exact: "Twin" does not match
// "Twin #2".
auto named(const std::string& name) {
    return [name](const nlohmann::json& event) { return event.value("name", "") == name; };
}

class NetnsEngines : public ::testing::Test {
protected:
    // A skip raised in SetUp also keeps the test body from running, so the bodies need no root
    // check of their own.
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces (ip netns); skipped";
    }
    // The extra options come last, and the probe lets a later single-valued option overwrite an
    // earlier one: passing "--max-seconds", "200" here overrides the 90.
    std::vector<std::string> options(const std::string& name, std::vector<std::string> more) {
        std::vector<std::string> all{"--name", name, "--max-seconds", "90"};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

}  // namespace

TEST_F(NetnsEngines, BrowserGetsEveryFieldAndTheRemovalOnRelease) {
    // Declared before the probes and so destroyed after them: the engines are stopped first, then
    // their namespaces are deleted. This also holds when an ASSERT leaves the test early.
    NamespacePair pair;
    ASSERT_TRUE(pair.ok);
    Probe b(kProbe, pair.nsB, options("B", {"--interface", pair.vethsB[0]}));
    // Waiting before A exists means this wait cannot read past A's add event.
    ASSERT_TRUE(b.waitFor("ready", 5s));
    Probe a(kProbe, pair.nsA,
            options("Kitchen display", {"--interface", pair.vethsA[0], "--port", "9123", "--os", "Android 14", "--cpu",
                                        "arm64-v8a", "--describe", "wall \xE2\x80\x94 left", "--ability", "7"}));
    auto added = b.waitFor("add", named("Kitchen display"), 10s);
    ASSERT_TRUE(added) << "B never saw A";
    EXPECT_EQ((*added)["address"], pair.addressesA[0] + ":9123");
    EXPECT_EQ((*added)["os"], "Android 14");
    EXPECT_EQ((*added)["cpu"], "arm64-v8a");
    // Three UTF-8 bytes of one dash must survive the command line, the TXT record and the JSON
    // output.
    EXPECT_EQ((*added)["describe"], "wall \xE2\x80\x94 left");
    EXPECT_EQ((*added)["ability"], 7);
    EXPECT_TRUE(std::regex_match((*added)["version"].get<std::string>(), std::regex(R"(^1\.1\.8\.[0-9a-f]{8}$)")));
    // The shape of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9,
    // a or b.
    EXPECT_TRUE(std::regex_match((*added)["uuid"].get<std::string>(),
                                 std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));

    // The process keeps running after "release", so the removal B sees comes from the release and
    // not from the process ending.
    a.process.send("release");
    ASSERT_TRUE(a.waitFor("released", 5s));
    auto removed = b.waitFor("remove", named("Kitchen display"), 10s);
    ASSERT_TRUE(removed) << "the goodbye did not reach B";
    EXPECT_EQ((*removed)["uuid"], (*added)["uuid"]);
    EXPECT_EQ((*removed)["address"], (*added)["address"]);
    EXPECT_EQ(a.process.stop(), 0);
    EXPECT_EQ(b.process.stop(), 0);
}

TEST_F(NetnsEngines, TwoInterfaceNamesGiveTwoServices) {
    NamespacePair pair(2);
    ASSERT_TRUE(pair.ok);
    Probe b(kProbe, pair.nsB, options("B", {"--interface", pair.vethsB[0], "--interface", pair.vethsB[1]}));
    Probe a(kProbe, pair.nsA, options("A", {"--interface", pair.vethsA[0], "--interface", pair.vethsA[1]}));
    // A advertises on both links and B browses both: one device per address,
    // one uuid.
    auto first = b.waitFor("add", named("A"), 10s);
    // Reading goes on behind the first match, so this is a second, separate event.
    auto second = b.waitFor("add", named("A"), 10s);
    ASSERT_TRUE(first && second);
    // The links may be discovered in either order, so the addresses are compared as a set. 9898 is
    // the probe's default port.
    std::set<std::string> addresses{(*first)["address"], (*second)["address"]};
    EXPECT_EQ(addresses, (std::set<std::string>{pair.addressesA[0] + ":9898", pair.addressesA[1] + ":9898"}));
    EXPECT_EQ((*first)["uuid"], (*second)["uuid"]);
    auto seenByA = a.waitFor("add", named("B"), 10s);
    ASSERT_TRUE(seenByA);
    // The result is not checked: this only gives A's second sighting of B up to 5 s to arrive.
    a.waitFor("add", named("B"), 5s);
    b.process.send("devices");
    auto list = b.waitFor("devices", 5s);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)["devices"].size(), 2u);
}

TEST_F(NetnsEngines, NoInterfaceNameMeansEveryInterface) {
    NamespacePair pair;
    ASSERT_TRUE(pair.ok);
    // Inside the namespaces "every interface" is lo and the veth only.
    Probe b(kProbe, pair.nsB, options("B", {"--every-interface-in-netns", pair.nsB}));
    // The probe accepts this option only after comparing its own namespace with the named one, so
    // it must be the namespace it is started in.
    Probe a(kProbe, pair.nsA, options("Everywhere", {"--every-interface-in-netns", pair.nsA, "--port", "9444"}));
    auto added = b.waitFor("add", named("Everywhere"), 10s);
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["address"], pair.addressesA[0] + ":9444");
    EXPECT_TRUE(a.waitFor("add", named("B"), 10s));
}

TEST_F(NetnsEngines, WithoutBeingSearchedNothingIsAdvertised) {
    NamespacePair pair;
    ASSERT_TRUE(pair.ok);
    Probe quiet(kProbe, pair.nsA, options("Quiet", {"--interface", pair.vethsA[0], "--no-advertise"}));
    Probe loud(kProbe, pair.nsB, options("Loud", {"--interface", pair.vethsB[0]}));
    // The quiet engine still browses: it finds the loud one.
    ASSERT_TRUE(quiet.waitFor("add", named("Loud"), 10s));
    // Absence can only be judged over a time. Quiet has already found Loud, so it is running
    // during these 3 s.
    loud.readFor(3s);
    EXPECT_FALSE(loud.sawEvent("add", named("Quiet")));
}

TEST_F(NetnsEngines, WithoutSearchNothingIsBrowsed) {
    NamespacePair pair;
    ASSERT_TRUE(pair.ok);
    Probe blind(kProbe, pair.nsA, options("Blind", {"--interface", pair.vethsA[0], "--no-search"}));
    Probe seer(kProbe, pair.nsB, options("Seer", {"--interface", pair.vethsB[0]}));
    // The blind engine still advertises: the other finds it.
    ASSERT_TRUE(seer.waitFor("add", named("Blind"), 10s));
    blind.readFor(3s);
    // Matches an add of whatever name, so an engine listing itself would fail here too.
    EXPECT_FALSE(blind.sawEvent("add", [](const nlohmann::json&) { return true; }));
}

TEST_F(NetnsEngines, ALaterEngineWithTheSameNameBecomesNumberTwo) {
    NamespacePair pair;
    ASSERT_TRUE(pair.ok);
    // Both engines ask for the same name; the os text tells which is which.
    Probe first(kProbe, pair.nsA, options("Twin", {"--interface", pair.vethsA[0], "--os", "first"}));
    ASSERT_TRUE(first.waitFor("ready", 5s));
    std::this_thread::sleep_for(1500ms);  // established before the second one probes
    Probe second(kProbe, pair.nsB, options("Twin", {"--interface", pair.vethsB[0], "--os", "second"}));
    auto renamed = first.waitFor("add", named("Twin #2"), 10s);
    ASSERT_TRUE(renamed) << "the later engine takes the next name";
    EXPECT_EQ((*renamed)["os"], "second");
    auto original = second.waitFor("add", named("Twin"), 10s);
    ASSERT_TRUE(original) << "the established one keeps its name";
    EXPECT_EQ((*original)["os"], "first");
}

TEST_F(NetnsEngines, ANewAddressOfTheAdvertiserReplacesTheOldOne) {
    NamespacePair pair;
    ASSERT_TRUE(pair.ok);
    Probe b(kProbe, pair.nsB, options("B", {"--interface", pair.vethsB[0], "--no-advertise"}));
    Probe a(kProbe, pair.nsA, options("Mover", {"--interface", pair.vethsA[0], "--no-search"}));
    auto before = b.waitFor("add", named("Mover"), 10s);
    ASSERT_TRUE(before);
    const std::string moved = "10.200." + pair.subnet + ".77";
    // Without promotion, deleting the primary address deletes the new one too.
    ASSERT_TRUE(shell("ip netns exec " + pair.nsA + " sysctl -qw net.ipv4.conf." + pair.vethsA[0] +
                      ".promote_secondaries=1"));
    // Added before the old address goes, so the interface is not left without one. As a second
    // address in the same subnet it is a secondary, hence the promotion setting above.
    ASSERT_TRUE(shell("ip -n " + pair.nsA + " addr add " + moved + "/24 dev " + pair.vethsA[0]));
    ASSERT_TRUE(shell("ip -n " + pair.nsA + " addr del " + pair.addressesA[0] + "/24 dev " + pair.vethsA[0]));
    // The engine's own address records follow the interface: B drops the old
    // address and adds the new one, with the same uuid.
    auto removed = b.waitFor("remove", named("Mover"), 15s);
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["address"], pair.addressesA[0] + ":9898");
    // This continues behind the remove line, so the new address must be reported after the old one
    // is dropped.
    auto after = b.waitFor("add", named("Mover"), 15s);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["address"], moved + ":9898");
    EXPECT_EQ((*after)["uuid"], (*before)["uuid"]);
}

TEST_F(NetnsEngines, AKilledAdvertiserIsRemovedWhenItsRecordsExpire) {
    // Being set is enough, whatever the value.
    if (!getenv("OBLINOR_SLOW_TESTS")) GTEST_SKIP() << "waits for the records to expire (up to half a minute); set OBLINOR_SLOW_TESTS=1";
    NamespacePair pair;
    ASSERT_TRUE(pair.ok);
    // B must outlast both waits: 10 s for the add and 180 s for the removal stay under 200 s.
    Probe b(kProbe, pair.nsB, options("B", {"--interface", pair.vethsB[0], "--max-seconds", "200"}));
    Probe a(kProbe, pair.nsA, options("Crash", {"--interface", pair.vethsA[0]}));
    ASSERT_TRUE(b.waitFor("add", named("Crash"), 10s));
    // SIGKILL goes to the whole process group and cannot be handled, so the engine gets no chance
    // to release.
    a.process.kill();
    EXPECT_TRUE(b.waitFor("remove", named("Crash"), 180s)) << "no goodbye: removal comes with the records' expiry";
}
