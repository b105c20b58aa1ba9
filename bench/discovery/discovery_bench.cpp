// Discovery timings across two network namespaces joined by veth (root):
//   appear  - from the advertiser's start to the report in a browser that runs
//   late    - from a new browser's start to its report of a running advertiser
//             (stock: a fresh daemon and a browser on it, timed from the
//             daemon's start, so that both start with an empty cache; a new
//             browser on a daemon that already runs is shown as late-warm)
//   remove  - from the advertiser's release to the removal in the browser
// for our engines (oblinor-discovery-probe: initialize / onDeviceAdd / release
// / onDeviceRemove, stamped by the engines themselves) and, in the same run,
// for a stock pair: avahi-publish under one avahi-daemon, avahi-browse under
// another (stamped as their lines arrive; process start is included).
//   oblinor-bench-discovery [rounds]
#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "support/Processes.h"
#include "support/StockAvahi.h"

using namespace discoverytest;
using namespace std::chrono_literals;

namespace {

const std::string kProbe = OBLINOR_PROBE;
const std::string kType = "_quarnel_restfull_api._tcp";

using Samples = std::map<std::string, std::vector<double>>;  // milliseconds per timing

bool ourRound(NamespacePair& pair, int round, Samples& samples) {
    const std::string name = "bench-" + std::to_string(getpid()) + "-" + std::to_string(round);
    auto named = [&](const nlohmann::json& e) { return e.value("name", "") == name; };
    Probe browser(kProbe, pair.nsB, {"--interface", pair.vethsB[0], "--name", "b", "--no-advertise", "--max-seconds", "60"});
    if (!browser.waitFor("ready", 5s)) return false;
    std::this_thread::sleep_for(300ms);  // browsing before the advertiser starts
    Probe advertiser(kProbe, pair.nsA, {"--interface", pair.vethsA[0], "--name", name, "--no-search", "--max-seconds", "60"});
    auto ready = advertiser.waitFor("ready", 5s);
    auto added = browser.waitFor("add", named, 10s);
    if (!ready || !added) return false;
    samples["appear"].push_back(((*added)["t_us"].get<int64_t>() - (*ready)["init_us"].get<int64_t>()) / 1000.0);

    std::this_thread::sleep_for(500ms);
    Probe late(kProbe, pair.nsB, {"--interface", pair.vethsB[0], "--name", "late", "--no-advertise", "--max-seconds", "60"});
    auto lateReady = late.waitFor("ready", 5s);
    auto lateAdded = late.waitFor("add", named, 10s);
    if (!lateReady || !lateAdded) return false;
    samples["late"].push_back(((*lateAdded)["t_us"].get<int64_t>() - (*lateReady)["init_us"].get<int64_t>()) / 1000.0);

    advertiser.process.send("release");
    auto released = advertiser.waitFor("released", 5s);
    auto removed = browser.waitFor("remove", named, 10s);
    if (!released || !removed) return false;
    samples["remove"].push_back(((*removed)["t_us"].get<int64_t>() - (*released)["release_us"].get<int64_t>()) / 1000.0);
    return true;
}

// The browser side's daemon is started per round: first the one the running
// browser uses, then (that one stopped, as two daemons on one address fight
// over its reverse record) a fresh one for the late browser, which also sees
// the removal.
bool stockRound(StockAvahi& publisherSide, const std::string& netns, const std::string& interface, int round,
                Samples& samples) {
    const std::string name = "stock-" + std::to_string(getpid()) + "-" + std::to_string(round);
    const std::string hostPrefix = "bench-" + std::to_string(getpid()) + "-" + std::to_string(round);
    auto resolvedLine = [&](const std::string& line) {
        return line.rfind("=;", 0) == 0 && line.find(";" + name + ";") != std::string::npos;
    };
    auto browserSide = std::make_unique<StockAvahi>(netns, interface, hostPrefix + "-b");
    if (!browserSide->ready) return false;
    Process& watcher = browserSide->client({"avahi-browse", "-r", "-p", kType});
    std::this_thread::sleep_for(300ms);
    int64_t start = wallMicros();
    Process& publisher = publisherSide.client({"avahi-publish", "-s", name, kType, "9898", "uuid=x", "version=y"});
    if (!watcher.waitForLine(resolvedLine, 10s)) return false;
    samples["appear"].push_back((wallMicros() - start) / 1000.0);

    std::this_thread::sleep_for(500ms);
    // A browser on the running daemon answers from that daemon's cache: shown
    // for information only.
    start = wallMicros();
    Process& warm = browserSide->client({"avahi-browse", "-r", "-p", kType});
    if (!warm.waitForLine(resolvedLine, 10s)) return false;
    samples["late-warm"].push_back((wallMicros() - start) / 1000.0);
    browserSide.reset();

    // Like a new engine, a new stack with an empty cache: a fresh daemon with
    // a browser started as soon as it is up, timed from the daemon's start.
    start = wallMicros();
    StockAvahi fresh(netns, interface, hostPrefix + "-late");
    if (!fresh.ready) return false;
    Process& late = fresh.client({"avahi-browse", "-r", "-p", kType});
    if (!late.waitForLine(resolvedLine, 10s)) return false;
    samples["late"].push_back((wallMicros() - start) / 1000.0);

    std::this_thread::sleep_for(300ms);
    start = wallMicros();
    publisher.kill(SIGTERM);
    auto removedLine = [&](const std::string& line) {
        return line.rfind("-;", 0) == 0 && line.find(";" + name + ";") != std::string::npos;
    };
    if (!late.waitForLine(removedLine, 10s)) return false;
    samples["remove"].push_back((wallMicros() - start) / 1000.0);
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (!isRoot()) {
        std::fprintf(stderr, "needs root (network namespaces)\n");
        return 77;
    }
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    Samples ours, stock;
    {
        NamespacePair pair;
        if (!pair.ok) return 1;
        for (int round = 0; round < rounds; ++round)
            if (!ourRound(pair, round, ours)) std::fprintf(stderr, "our round %d failed\n", round);
    }
    {
        NamespacePair pair;
        if (!pair.ok) return 1;
        StockAvahi publisherSide(pair.nsA, pair.vethsA[0], "bench-pub-" + std::to_string(getpid()));
        if (!publisherSide.ready) {
            std::fprintf(stderr, "stock avahi-daemon did not start\n");
            return 1;
        }
        for (int round = 0; round < rounds; ++round)
            if (!stockRound(publisherSide, pair.nsB, pair.vethsB[0], round, stock)) std::fprintf(stderr, "stock round %d failed\n", round);
    }
    std::printf("discovery across two namespaces, %d rounds, milliseconds (median [min..max])\n", rounds);
    std::printf("%-8s %-28s %-28s %s\n", "timing", "ours", "stock avahi", "ours/stock");
    for (const char* timing : {"appear", "late", "remove", "late-warm"}) {
        auto& a = ours[timing];
        auto& s = stock[timing];
        if (a.empty() && !s.empty()) {
            std::printf("%-8s %-28s %7.1f [%6.1f..%6.1f]  (stock only: a client of a daemon that already runs)\n",
                        timing, "-", median(s), *std::min_element(s.begin(), s.end()),
                        *std::max_element(s.begin(), s.end()));
            continue;
        }
        if (a.empty() || s.empty()) {
            std::printf("%-8s no samples\n", timing);
            continue;
        }
        char left[64], right[64];
        std::snprintf(left, sizeof left, "%7.1f [%6.1f..%6.1f]", median(a), *std::min_element(a.begin(), a.end()),
                      *std::max_element(a.begin(), a.end()));
        std::snprintf(right, sizeof right, "%7.1f [%6.1f..%6.1f]", median(s), *std::min_element(s.begin(), s.end()),
                      *std::max_element(s.begin(), s.end()));
        std::printf("%-8s %-28s %-28s %.2f\n", timing, left, right, median(a) / median(s));
    }
    return 0;
}
