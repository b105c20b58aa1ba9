// Our engine and a stock mdns-scan, each in a network namespace of its own on
// one veth link (root only): mdns-scan enumerates the service types on the
// link (a PTR query for _services._dns-sd._udp.local), asks for each type's
// instances and prints every instance it learns as "+ <instance>.<type>.local".
// Runs with whichever stack QUARNEL_MDNS_STACK picks.
#include <gtest/gtest.h>

#include "support/Processes.h"

using namespace discoverytest;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = OBLINOR_PROBE;
const std::string kType = "_quarnel_restfull_api._tcp";

class MdnsScanInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!isRoot()) GTEST_SKIP() << "needs root for network namespaces (ip netns); skipped";
        if (!shell("command -v mdns-scan timeout >/dev/null"))
            GTEST_SKIP() << "mdns-scan missing (scripts/setup installs it)";
        ASSERT_TRUE(pair.ok);
        // mdns-scan joins the group on no interface in particular: the kernel
        // picks one by route, and namespace B has none for multicast.
        ASSERT_TRUE(shell("ip -n " + pair.nsB + " route add 224.0.0.0/4 dev " + pair.vethsB[0]));
    }
    NamespacePair pair;
};

}  // namespace

TEST_F(MdnsScanInterop, MdnsScanListsOurInstance) {
    const std::string name = "Scanned-" + std::to_string(getpid());
    Probe ours(kProbe, pair.nsA,
               {"--interface", pair.vethsA[0], "--name", name, "--port", "9556", "--max-seconds", "30"});
    // mdns-scan never ends by itself: `timeout` bounds it even should this
    // test die; it is killed once it listed us. It prints to standard error.
    Process scan({"ip", "netns", "exec", pair.nsB, "timeout", "-s", "KILL", "20", "sh", "-c", "exec mdns-scan 2>&1"});
    const std::string instance = "+ " + name + "." + kType + ".local";
    auto listed = scan.waitForLine(
        [&](const std::string& line) { return line.find(instance) != std::string::npos; }, 15s);
    EXPECT_TRUE(listed) << "mdns-scan did not list " << instance << "; it printed " << scan.seen.size() << " lines";
    scan.kill(SIGKILL);
    if (!listed)
        for (const auto& line : scan.seen) std::fprintf(stderr, "mdns-scan: %s\n", line.c_str());
}
