// Our engine beside a stock avahi-daemon, each in a namespace of its own
// (root only): avahi-browse lists our service with its seven TXT keys, and our
// browser reports (and drops) a service published with avahi-publish.
#include <gtest/gtest.h>

#include <sstream>

#include "support/Processes.h"
#include "support/StockAvahi.h"

using namespace discoverytest;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = OBLINOR_PROBE;
// Both directions use this type: avahi-browse asks for it and avahi-publish registers it. It must
// equal the type the probe uses, or neither side would find the other.
const std::string kType = "_quarnel_restfull_api._tcp";

// Empty fields between separators are kept, so positions stay fixed: "a;;b" gives "a", "" and "b".
// An empty field after the last separator is dropped.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
    return parts;
}

class AvahiInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // The skips come before the assertions, so a run without root or without the tools is
        // reported as skipped and not as failed.
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces (ip netns); skipped";
        if (!shell("command -v avahi-daemon avahi-browse avahi-publish dbus-daemon >/dev/null"))
            GTEST_SKIP() << "avahi-daemon, avahi-utils or dbus-daemon missing (scripts/setup installs them)";
        ASSERT_TRUE(pair.ok);
        stock = std::make_unique<StockAvahi>(pair.nsB, pair.vethsB[0], "stock-" + std::to_string(getpid()));
        ASSERT_TRUE(stock->ready) << "the stock avahi-daemon did not start";
    }
    // Declared before stock and therefore destroyed after it: the daemon goes away while its
    // namespace still exists.
    NamespacePair pair;
    std::unique_ptr<StockAvahi> stock;
};

}  // namespace

TEST_F(AvahiInterop, AvahiBrowseListsOurServiceWithItsSevenTxtKeys) {
    const std::string name = "Interop-" + std::to_string(getpid());
    Probe ours(kProbe, pair.nsA,
               {"--interface", pair.vethsA[0], "--name", name, "--port", "9555", "--os", "os-x", "--max-seconds", "60"});
    // A running browser sees the service appear; a later one-shot listing
    // (-rpt, as an operator types it) then shows it from the daemon's cache.
    Process& watcher = stock->client({"avahi-browse", "-r", "-p", kType});
    // avahi-browse -p starts a resolved entry with "=". The semicolons around the name keep
    // Interop-12 from matching Interop-123 of another run.
    auto resolved = watcher.waitForLine(
        [&](const std::string& line) { return line.rfind("=;", 0) == 0 && line.find(";" + name + ";") != std::string::npos; },
        15s);
    ASSERT_TRUE(resolved) << "avahi-browse never resolved our service";
    Process& listing = stock->client({"avahi-browse", "-rpt", kType});
    std::optional<std::string> line;
    // The 10 seconds apply to each line, not to the whole listing. The loop ends with line set on
    // a match and empty when no more lines come, which the assertion below tells apart.
    while ((line = listing.readLine(10s))) {
        if (line->rfind("=;", 0) == 0 && line->find(";" + name + ";") != std::string::npos) break;
    }
    ASSERT_TRUE(line) << "avahi-browse -rpt did not list our service";
    // =;interface;IPv4;name;type;domain;host;address;port;"txt" "txt" ...
    auto fields = split(*line, ';');
    ASSERT_GE(fields.size(), 10u) << *line;
    EXPECT_EQ(fields[2], "IPv4");
    EXPECT_EQ(fields[4], kType);
    EXPECT_EQ(fields[7], pair.addressesA[0]);
    EXPECT_EQ(fields[8], "9555");
    const std::string txt = fields[9];
    // Items with a closing quote must match in full, so cpu and describe have to be present and
    // empty. uuid and version are left open at the end because their values vary.
    for (const char* item : {"\"ability_type=1\"", "\"cpu=\"", "\"describe=\"", "\"os=os-x\"", "\"port=9555\"",
                             "\"uuid=", "\"version=1.1.8."})
        EXPECT_NE(txt.find(item), std::string::npos) << item << " missing in " << txt;
}

TEST_F(AvahiInterop, OurBrowserReportsAServicePublishedWithAvahiPublish) {
    const std::string name = "Stock-" + std::to_string(getpid());
    Probe ours(kProbe, pair.nsA, {"--interface", pair.vethsA[0], "--name", "watcher", "--no-advertise",
                                  "--max-seconds", "60"});
    // Publishing starts only once the probe is ready, so the service appears while it is already
    // browsing.
    ASSERT_TRUE(ours.waitFor("ready", 5s));
    // No "port" key is published, so the 7777 expected in the address can only come from the
    // service record itself.
    Process& publisher = stock->client({"avahi-publish", "-s", name, kType, "7777", "uuid=stock-uuid",
                                        "version=9.9.9", "os=debian", "ability_type=5", "describe=from avahi"});
    // The default "" lets an event without a name pass by as a mismatch instead of throwing.
    auto added = ours.waitFor("add", [&](const nlohmann::json& e) { return e.value("name", "") == name; }, 15s);
    ASSERT_TRUE(added) << "our browser did not report the stock service";
    EXPECT_EQ((*added)["address"], pair.addressesB[0] + ":7777");
    EXPECT_EQ((*added)["uuid"], "stock-uuid");
    EXPECT_EQ((*added)["version"], "9.9.9");
    EXPECT_EQ((*added)["os"], "debian");
    // The TXT value is the text "5", but the probe must report it as a number.
    EXPECT_EQ((*added)["ability"], 5);
    EXPECT_EQ((*added)["describe"], "from avahi");

    publisher.kill(SIGTERM);  // avahi-publish withdraws on exit: goodbyes
    // Ten seconds is far below the usual lifetime of mDNS records, so the removal must come from
    // the goodbye and not from expiry.
    EXPECT_TRUE(ours.waitFor("remove", [&](const nlohmann::json& e) { return e.value("name", "") == name; }, 10s));
}
