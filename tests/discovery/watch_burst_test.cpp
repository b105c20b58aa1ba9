// `oblinor devices --watch` through a burst: many services appear at once and
// leave at once, faster than one task per event fits the engine's task queue.
// What the tool printed (its + and - lines) must end as what is there: none
// of them, although its output is read slowly. Runs in a network namespace of its own (root), so that the burst
// stays away from other tests' engines on the host's lo.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "Quarnel/Logger.h"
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
    // Warnings only: two lines per service of this process would bury the verdict.
    Quarnel::LoggerConfiguration quiet;
    quiet.level = 3;
    Quarnel::ILogger::instance()->configure(quiet);

    // --timeout only ends a tool that the test lost; SIGINT ends it earlier.
    Process tool({kTool, "devices", "--watch", "--interface", "lo", "--json", "--timeout", "100"});
    const std::string prefix = "burst-" + std::to_string(getpid()) + "-";
    const std::string readyUuid = "ready-" + std::to_string(getpid());
    std::map<std::string, int> shown;  // uuid -> printed as present (1) or not (0)
    bool readyShown = false;
    auto read = [&](const std::string& line) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_discarded()) return;
        const std::string uuid = event.value("uuid", "");
        if (uuid == readyUuid && event.value("event", "") == "device_add") readyShown = true;
        if (uuid.rfind(prefix, 0) != 0) return;
        if (event.value("event", "") == "device_add") shown[uuid] = 1;
        if (event.value("event", "") == "device_remove") shown[uuid] = 0;
    };
    auto present = [&] {
        int count = 0;
        for (const auto& [uuid, on] : shown) count += on;
        return count;
    };

    // The tool browses once it prints a service that was there before the
    // burst (its start takes its time on a loaded machine).
    auto ready = Quarnel::ImDNSService::create("lo");
    ready->registerService(kType, readyUuid, 8999, {{"uuid", readyUuid}});
    tool.waitForLine([&](const std::string& line) { read(line); return readyShown; }, 30s);
    ASSERT_TRUE(readyShown) << "the tool never printed the service that was there before the burst";

    // What is there: a browser of this process's own sees the burst come.
    std::atomic<int> visible{0};
    auto browser = Quarnel::ImDNSService::create("lo");
    browser->setRecordCallback([&](const std::string&, const std::vector<Quarnel::mDNSRecord>& records) {
        int count = 0;
        for (const auto& record : records) count += record.name.rfind(prefix, 0) == 0;
        visible = count;
    });
    browser->startBrowse(kType);

    // The test reads nothing meanwhile, as a slow terminal would: the
    // changes pile up behind the tool's output.
    std::vector<std::shared_ptr<Quarnel::ImDNSService>> services;
    for (int i = 0; i < kServices; ++i) {
        services.push_back(Quarnel::ImDNSService::create("lo"));
        services.back()->registerService(kType, prefix + std::to_string(i), 9000 + i,
                                         {{"uuid", prefix + std::to_string(i)}});
    }
    const auto comeBy = std::chrono::steady_clock::now() + 30s;
    while (visible.load() < kServices && std::chrono::steady_clock::now() < comeBy)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(visible.load(), kServices) << "the burst did not come out on the link";
    browser.reset();
    services.clear();  // all leave at once (goodbyes)
    // A goodbye acts a second after it was heard; a lost one would keep its
    // service listed until its pointer record expires (25 s), far beyond this.
    const auto leftBy = std::chrono::steady_clock::now() + 12s;
    std::this_thread::sleep_for(2s);
    int most = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(leftBy - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (most == kServices && present() == 0)) break;
        auto line = tool.readLine(left);
        if (!line) break;
        read(*line);
        most = std::max(most, present());
    }
    EXPECT_EQ(most, kServices) << "the tool did not print every service that came";
    EXPECT_EQ(present(), 0) << "the tool still showed services 12 s after they left";
    ready.reset();
    tool.kill(SIGINT);
    while (auto line = tool.readLine(10s)) read(*line);
    EXPECT_EQ(tool.stop(), 0);
    EXPECT_EQ(present(), 0) << "the tool still shows services that left";
    Quarnel::ILogger::instance()->shutdown();
}
