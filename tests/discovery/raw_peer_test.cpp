// A hand-made mDNS peer in one network namespace announces records that no
// stack would send; a probe engine in the other namespace browses (root only).
// An address off the link it came from is not listed (and is logged at level
// 3); of a TXT key given twice, the first item counts.
#include <gtest/gtest.h>

#include "support/Processes.h"

using namespace discoverytest;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = OBLINOR_PROBE;
const std::string kResponder = OBLINOR_RAW_RESPONDER;

auto named(const std::string& name) {
    return [name](const nlohmann::json& event) { return event.value("name", "") == name; };
}

}  // namespace

TEST(RawPeer, OffLinkAddressesAreDroppedAndTheFirstTxtItemOfAKeyCounts) {
    if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces (ip netns); skipped";
    NamespacePair pair;
    ASSERT_TRUE(pair.ok);
    const std::string tag = std::to_string(getpid());
    struct Row {
        std::string name, address;
        bool listed;
    } rows[] = {
        {"on-link " + tag, pair.addressesA[0], true},
        {"public " + tag, "8.8.8.8", false},
        {"loopback " + tag, "127.0.0.1", false},
        {"other subnet " + tag, "10.199." + pair.subnet + ".1", false},
    };
    Probe browser(kProbe, pair.nsB,
                  {"--interface", pair.vethsB[0], "--name", "watcher", "--no-advertise", "--log-lines", "--log-level",
                   "3", "--max-seconds", "40"});
    ASSERT_TRUE(browser.waitFor("ready", 5s));
    std::vector<std::string> argv{"ip", "netns", "exec", pair.nsA, kResponder, "--interface", pair.vethsA[0],
                                  "--seconds", "15"};
    int host = 0;
    for (const Row& row : rows) {
        const std::string n = std::to_string(++host);
        // A TXT key twice: "uuid" first as first-N, then as second-N.
        const std::vector<std::string> service{"--service", row.name, "raw-" + tag + "-" + n, row.address, "7000",
                                               "uuid=first-" + n, "os=raw", "uuid=second-" + n, "--end"};
        argv.insert(argv.end(), service.begin(), service.end());
    }
    Process responder(argv);

    auto added = browser.waitFor("add", named(rows[0].name), 15s);
    ASSERT_TRUE(added) << "the on-link service was never listed";
    EXPECT_EQ((*added)["address"], pair.addressesA[0] + ":7000");
    EXPECT_EQ((*added)["uuid"], "first-1") << "the first item of a repeated key counts";
    EXPECT_EQ((*added)["os"], "raw");
    for (const Row& row : rows) {
        if (row.listed) continue;
        SCOPED_TRACE(row.name);
        const std::string warning = "WARN Quarnel.mDNS: mDNS ignored service " + row.name + ": address " +
                                    row.address + " is not on the network of interface " + pair.vethsB[0];
        auto logged = [&](const nlohmann::json& event) {
            return event.value("line", "").find(warning) != std::string::npos;
        };
        EXPECT_TRUE(browser.sawEvent("log", logged) || browser.waitFor("log", logged, 10s)) << warning;
    }
    browser.readFor(1s);
    for (const Row& row : rows) {
        if (row.listed) continue;
        EXPECT_FALSE(browser.sawEvent("add", named(row.name))) << row.name << " was listed";
    }
}
