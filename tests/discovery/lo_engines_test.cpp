// Two engine processes on lo in the host namespace find each other, see each
// other leave, and advertise the mended forms of an empty name and an
// over-long TXT value. Other engines may be on lo too: peers are told apart by
// names and descriptions that carry this test's pid.
#include <gtest/gtest.h>

#include "support/Processes.h"

using namespace discoverytest;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = OBLINOR_PROBE;

std::string unique(const std::string& what) {
    static int counter = 0;
    return what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
}

auto named(const std::string& name) {
    return [name](const nlohmann::json& event) { return event.value("name", "") == name; };
}

}  // namespace

TEST(LoEngines, FindEachOtherAndSeeTheReleasedOneGo) {
    const std::string nameA = unique("lo-a"), nameB = unique("lo-b");
    Probe a(kProbe, "", {"--interface", "lo", "--name", nameA, "--port", "9801", "--os", "os-a", "--max-seconds", "60"});
    Probe b(kProbe, "", {"--interface", "lo", "--name", nameB, "--port", "9802", "--cpu", "cpu-b", "--max-seconds", "60"});
    auto bSeenByA = a.waitFor("add", named(nameB), 10s);
    auto aSeenByB = b.waitFor("add", named(nameA), 10s);
    ASSERT_TRUE(bSeenByA && aSeenByB);
    EXPECT_EQ((*aSeenByB)["address"], "127.0.0.1:9801");
    EXPECT_EQ((*aSeenByB)["os"], "os-a");
    EXPECT_EQ((*bSeenByA)["address"], "127.0.0.1:9802");
    EXPECT_EQ((*bSeenByA)["cpu"], "cpu-b");
    EXPECT_NE((*aSeenByB)["uuid"], (*bSeenByA)["uuid"]);
    EXPECT_FALSE(a.sawEvent("add", named(nameA))) << "an engine never lists itself";

    a.process.send("release");
    ASSERT_TRUE(a.waitFor("released", 5s));
    auto removed = b.waitFor("remove", named(nameA), 10s);
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["uuid"], (*aSeenByB)["uuid"]);
}

TEST(LoEngines, EmptyNameAndLongTxtValueAreAdvertisedInAFittingForm) {
    const std::string marker = unique("mend");
    std::string longText = marker + " ";
    while (longText.size() < 600) longText += "\xC3\xA9";  // "é", two bytes each
    Probe a(kProbe, "", {"--interface", "lo", "--name", "", "--describe", longText, "--max-seconds", "60"});
    Probe b(kProbe, "", {"--interface", "lo", "--name", unique("lo-watch"), "--no-advertise", "--max-seconds", "60"});
    auto found = b.waitFor(
        "add", [&](const nlohmann::json& event) { return event.value("describe", "").rfind(marker, 0) == 0; }, 10s);
    ASSERT_TRUE(found);
    const std::string uuid = (*found)["uuid"];
    EXPECT_EQ((*found)["name"], "Oblinor-" + uuid.substr(0, 8));
    const std::string describe = (*found)["describe"];
    EXPECT_LE(describe.size() + std::string("describe=").size(), 255u);
    EXPECT_EQ(longText.compare(0, describe.size(), describe), 0) << "a prefix, cut between characters";
    EXPECT_GT(describe.size(), 200u);
}
