// `oblinor devices --watch` through a burst: many services appear at once and
// leave at once, faster than one task per event fits the engine's task queue.
// What the tool printed (its + and - lines) must end as what is there: none
// of them, although its output is read slowly. Runs in a network namespace of its own (root), so that the burst
// stays away from other tests' engines on the host's lo.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "Quarnel/mDNS.h"
#include "support/Processes.h"

using namespace discoverytest;
using namespace std::chrono_literals;

namespace {

const std::string kTool = OBLINOR_TOOL;
const std::string kType = "_quarnel_restfull_api._tcp";
constexpr int kServices = 60;

// Moves this process (and so every thread and child it starts from now on)
// into a new network namespace with lo up; false when that fails.
bool enterOwnNamespace(const std::string& name) {
    if (!shell("ip netns add " + name) || !shell("ip -n " + name + " link set lo up")) return false;
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return entered;
}

}  // namespace

TEST(WatchBurst, PrintedPictureEndsAsWhatIsThere) {
    if (!isRoot()) GTEST_SKIP() << "needs root for a network namespace (ip netns); skipped";
    const std::string netns = "oblW-" + std::to_string(getpid());
    ASSERT_TRUE(enterOwnNamespace(netns));
    shell("ip netns del " + netns);  // lives on while this process is inside

    Process tool({kTool, "devices", "--watch", "--interface", "lo", "--json", "--timeout", "60"});
    const std::string prefix = "burst-" + std::to_string(getpid()) + "-";
    std::map<std::string, int> shown;  // uuid -> printed as present (1) or not (0)
    auto read = [&](const std::string& line) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded()) return;
        const std::string uuid = event.value("uuid", "");
        if (uuid.rfind(prefix, 0) != 0) return;
        if (event.value("event", "") == "device_add") shown[uuid] = 1;
        if (event.value("event", "") == "device_remove") shown[uuid] = 0;
    };
    auto present = [&] {
        int count = 0;
        for (const auto& [uuid, on] : shown) count += on;
        return count;
    };
    std::this_thread::sleep_for(1500ms);  // its initial browse

    // The test reads nothing meanwhile, as a slow terminal would: the tool's
    // output blocks, and the changes pile up behind it.
    std::vector<std::shared_ptr<Quarnel::ImDNSService>> services;
    for (int i = 0; i < kServices; ++i) {
        services.push_back(Quarnel::ImDNSService::create("lo"));
        services.back()->registerService(kType, prefix + std::to_string(i), 9000 + i,
                                         {{"uuid", prefix + std::to_string(i)}});
    }
    std::this_thread::sleep_for(4s);
    services.clear();  // all leave at once (goodbyes)
    std::this_thread::sleep_for(4s);
    int most = 0;
    tool.waitForLine([&](const std::string& line) { read(line); most = std::max(most, present()); return false; }, 8s);
    EXPECT_EQ(most, kServices) << "the tool did not print every service that came";
    tool.kill(SIGINT);
    while (auto line = tool.readLine(10s)) read(*line);
    EXPECT_EQ(tool.stop(), 0);
    EXPECT_EQ(present(), 0) << "the tool still shows services that left";
}
