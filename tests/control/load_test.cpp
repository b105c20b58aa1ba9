// Load on a real engine's control server in a process of its own: wrk with
// 256 connections on a PUT and a GET route, and 32 concurrent file transfers
// in both directions. No status but the routes' own, the server's RSS stays
// flat and its descriptors return to where they started.
#include <algorithm>
#include <future>
#include <map>
#include <random>

#include "ChildProcess.h"
#include "ControlFixture.h"
#include "FileContents.h"
#include "ProcessFigures.h"
#include "RawHttp.h"
#include "ScratchDirectory.h"

using namespace controltest;
using namespace rawhttp;
using namespace testsupport;

namespace {

// Measures a control peer from outside while it is under load. Registering the engine environment
// here, during static initialization, makes googletest set it up before the tests run and hands it
// ownership of the object. Both tests start CONTROL_PEER as a child, send one settling request,
// count the child's descriptors by pid, apply their load and then poll until the count is back.
// The first load comes from wrk, whose script prints tagged lines that the test parses; the second
// goes through the environment's controller. The child must stay alive until the last figure is
// read, so finish() comes at the end of both tests.
const ::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

// Unset, zero, negative or non-numeric text gives 60: "abc" makes atoi return 0, which fails the
// test for a positive number. "5" gives 5.
int loadSeconds() {
    const char* text = std::getenv("OBLINOR_LOAD_SECONDS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 60;
}

// Alternates PUT /v1/device (ring) and GET /v1/device/configuration; done()
// prints every status with its count (summed over wrk's threads) and the totals.
const char* kWrkScript = R"(
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) statuses = {}; n = 0 end
function request()
  n = n + 1
  if n % 2 == 0 then
    return wrk.format("PUT", "/v1/device", {["Content-Type"] = "application/x-www-form-urlencoded"}, "ring=1")
  end
  return wrk.format("GET", "/v1/device/configuration")
end
function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end
function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("statuses")) do total[status] = (total[status] or 0) + count end
  end
  for status, count in pairs(total) do io.write(string.format("STATUS %d %d\n", status, count)) end
  local e = summary.errors
  io.write(string.format("REQUESTS %d\nSECONDS %.3f\nERRORS connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration / 1e6, e.connect, e.read, e.write, e.status, e.timeout))
  io.write(string.format("LATENCY p50=%.2fms p99=%.2fms max=%.2fms\n",
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000))
end
)";

// Blocks until the command closes its output. It captures standard output alone and drops the exit
// status, so callers must judge success by the text; a failed popen gives an empty string.
std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// A control peer serving `dir`; its address once it listens.
std::string startPeer(ChildProcess& peer) {
    const std::string line = peer.waitForLine("PORT ", std::chrono::seconds(15));
    return line.empty() ? std::string() : "127.0.0.1:" + line.substr(5);
}

TEST(Load, WrkWith256ConnectionsOnAPutAndAGetRoute) {
    // Declared before the peer, so it is destroyed after it: the directory outlives the process
    // that serves it.
    ScratchDirectory scratch{"control"};
    ::mkdir((scratch.path + "/in").c_str(), 0700);
    ChildProcess peer({CONTROL_PEER, "serve", scratch.path});
    const std::string address = startPeer(peer);
    ASSERT_FALSE(address.empty());
    // The stream that writes the script is a temporary, so the file is flushed and closed before
    // wrk opens it.
    const std::string script = scratch.path + "/load.lua";
    { std::ofstream(script) << kWrkScript; }
    // Settle, then the figures before the load.
    ASSERT_EQ(request(std::atoi(address.c_str() + 10), "GET", "/v1/device/configuration"), 200);
    // Gives the peer time to close the connection of the request above; counted in fdsBefore, it
    // would set a baseline that the final comparison could not meet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fdsBefore = openDescriptors(peer.pid);
    const long rssBefore = residentKiB(peer.pid);

    const int seconds = loadSeconds();
    std::atomic<bool> running{true};
    std::vector<long> rss;
    // The sampler alone touches rss until join(), so the vector needs no lock; only the flag is
    // shared while both threads run.
    std::thread sampler([&] {
        while (running) {
            rss.push_back(residentKiB(peer.pid));
            // Ten short sleeps make about one sample a second, yet let the thread notice the end
            // of the run within about 100 ms.
            for (int i = 0; i < 10 && running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The call lasts for the whole load. 2>&1 is needed because runCommand reads standard output
    // alone, and wrk's complaints should show up in the failure text.
    const std::string output = runCommand(std::string(WRK_EXECUTABLE) + " -t2 -c256 -d" + std::to_string(seconds) +
                                          "s --timeout 10s -s " + script + " http://" + address + " 2>&1");
    running = false;
    sampler.join();
    std::cout << output;

    std::map<int, long long> statuses;
    std::istringstream lines(output);
    std::string line;
    long long requests = 0;
    std::string errors;
    // wrk's own report is mixed into the output; lines without one of the script's three tags are
    // passed over. "STATUS 200 81234" adds 81234 to statuses[200].
    while (std::getline(lines, line)) {
        int status = 0;
        long long count = 0;
        if (std::sscanf(line.c_str(), "STATUS %d %lld", &status, &count) == 2) statuses[status] += count;
        if (line.rfind("REQUESTS ", 0) == 0) requests = std::atoll(line.c_str() + 9);
        if (line.rfind("ERRORS ", 0) == 0) errors = line.substr(7);
    }
    ASSERT_GT(requests, 0) << output;
    // Must come before the next line: operator[] inserts a missing key, so reading statuses[200]
    // first could change the size.
    EXPECT_EQ(statuses.size(), 1u) << "statuses other than 200";
    EXPECT_GT(statuses[200], 0);
    // Compared as text, so the format string in the script's done() and this literal have to
    // change together.
    EXPECT_EQ(errors, "connect=0 read=0 write=0 status=0 timeout=0");

    // RSS: flat once the first seconds have grown the worker pool.
    ASSERT_GE(rss.size(), 4u);
    // With 60 samples this is min(15, 10) = 10, about ten seconds in; with 8 samples it is index
    // 2. The assertion above keeps the index at 1 or more, and so asks for a run of about three
    // seconds at least.
    const long warm = rss[std::min<std::size_t>(rss.size() / 4, 10)];
    const long peak = *std::max_element(rss.begin(), rss.end());
    const long rssAfter = residentKiB(peer.pid);
    std::cout << "RSS KiB before=" << rssBefore << " warm=" << warm << " peak=" << peak << " after=" << rssAfter << "\n";
#ifndef OBLINOR_SANITIZED
    // (A sanitizer's quarantine and per-thread caches grow by design.)
    EXPECT_LT(rssAfter, warm + 8 * 1024) << "RSS grew under load";
    // Figures are in KiB: a momentary peak may be 16 MiB above the warm figure, the level after
    // the load 8 MiB.
    EXPECT_LT(peak, warm + 16 * 1024);
#endif

    // Descriptors: back to the start once the idle connections have timed out.
    int fdsAfter = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    // The count is assigned inside the condition, so the loop ends on the first match, and on a
    // timeout fdsAfter keeps the last count for the message.
    while (Clock::now() < deadline && (fdsAfter = openDescriptors(peer.pid)) != fdsBefore)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::cout << "descriptors before=" << fdsBefore << " after=" << fdsAfter << "\n";
    EXPECT_EQ(fdsAfter, fdsBefore);
    EXPECT_EQ(peer.finish(), 0) << "the peer did not stop cleanly";
}

TEST(Load, ThirtyTwoConcurrentTransfersBothWays) {
    constexpr int kEach = 16;
    ScratchDirectory scratch{"control"};
    const std::string served = scratch.sub("served");
    ::mkdir((served + "/in").c_str(), 0700);
    const std::string local = scratch.sub("local");
    std::vector<std::string> downContent(kEach);
    std::vector<std::string> upContent(kEach);
    for (int i = 0; i < kEach; ++i) {
        // Sizes differ within a direction, from 1048576 bytes at i = 0 to 1167361 at i = 15 for
        // downloads, so content that ends up under another file's name fails the comparison.
        downContent[i] = testsupport::randomBytes((1 << 20) + 7919 * i, 100 + i);
        upContent[i] = testsupport::randomBytes((1 << 20) + 6007 * i, 200 + i);
        std::ofstream(served + "/down" + std::to_string(i) + ".bin", std::ios::binary) << downContent[i];
        std::ofstream(local + "/up" + std::to_string(i) + ".bin", std::ios::binary) << upContent[i];
    }
    ChildProcess peer({CONTROL_PEER, "serve", served});
    const std::string address = startPeer(peer);
    ASSERT_FALSE(address.empty());
    // Settle (the readiness probe's connection closes), then the count before.
    ASSERT_EQ(request(std::atoi(address.c_str() + 10), "GET", "/v1/device/configuration"), 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int fdsBefore = openDescriptors(peer.pid);

    std::vector<std::future<int>> results;
    // Sized in advance: each download writes its own element and the vector never reallocates
    // while the tasks hold references into it.
    std::vector<std::string> names(kEach);
    for (int i = 0; i < kEach; ++i) {
        const std::string target = scratch.sub("target" + std::to_string(i));
        // launch::async is needed for real concurrency, as a deferred task would run only inside
        // get(). i and target are copied because they end with the loop iteration; what is
        // captured by reference lives until the results are collected.
        results.push_back(std::async(std::launch::async, [&, i, target] {
            return EngineEnvironment::controller->getDeviceFile(address, "name", "down" + std::to_string(i) + ".bin",
                                                                target, names[i]);
        }));
        results.push_back(std::async(std::launch::async, [&, i] {
            return EngineEnvironment::controller->sendDeviceFile(address, "name", "up", local + "/up" + std::to_string(i) + ".bin",
                                                                 FILE_TYPE{});
        }));
    }
    // get() waits for each transfer, so the files and names compared below are complete.
    for (auto& result : results) EXPECT_EQ(result.get(), 0);
    for (int i = 0; i < kEach; ++i) {
        EXPECT_EQ(names[i], "down" + std::to_string(i) + ".bin");
        // EXPECT_TRUE on the comparison prints the index on failure, where EXPECT_EQ would print a
        // megabyte of binary.
        EXPECT_TRUE(testsupport::readFile(scratch.path + "/target" + std::to_string(i) + "/" + names[i]) == downContent[i]) << i;
        EXPECT_TRUE(testsupport::readFile(served + "/in/up" + std::to_string(i) + ".bin") == upContent[i]) << i;
    }
    EXPECT_EQ(entriesOf(served + "/in").size(), static_cast<std::size_t>(kEach)) << "temporary files left behind";
    int fdsAfter = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && (fdsAfter = openDescriptors(peer.pid)) != fdsBefore)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fdsAfter, fdsBefore);
    EXPECT_EQ(peer.finish(), 0);
}

}  // namespace
