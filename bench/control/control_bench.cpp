// Measures the control protocol and file transfer against anchors taken in
// the same rounds, every party in a process of its own:
//  (a) round trip of setRing (a new connection each) versus a bare
//      cpp-httplib client and server with the same route, pair by pair;
//  (b) PUT "/v1/device" with its form body under 8 keep-alive clients, our
//      engine versus the bare server, round by round;
//  (d) a request on a new connection while 32 idle connections sit open;
//  (e) as (b) with 256 keep-alive clients;
//  (c) 256 MiB up and down, through the library alone (a Controller process
//      against an engine process) and through the tool as a user runs it
//      (`oblinor ctl ... send|fetch` against `oblinor serve`), versus a raw
//      loopback TCP copy of the same file (file to file, 1 MiB blocks) and
//      curl against the bare server; checksums compared, RSS growth of both
//      ends;
//  (f) after a 3 s burst of 256 keep-alive clients, the serving process's
//      threads and RSS against its idle figures, for up to 60 s.
// Each figure is the median of its rounds with its spread and p99; each goal
// is one "goal" line with its ratio. Everything runs on loopback; the engines
// name the interface "lo" and run no discovery.
//
//   control_bench [--rounds N] [--ring N] [--size MiB] [--retire-wait S] [--only abcdef] [--tool PATH]
// (--tool: another build of `oblinor`, for a before/after comparison)
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "Parties.h"

using namespace bench;

namespace {

// How long a party's server may take to accept connections.
constexpr std::chrono::seconds kComeUp{10};

// Settings with their defaults, which main() overrides from the command line. `only` is a set of
// section letters, so "--only ac" makes wants() true for 'a' and 'c' alone.
struct Options {
    int rounds = 5;
    int ring = 2000;
    size_t mebibytes = 256;
    double retireWait = 60;
    std::string only = "abcdef";
    std::string tool = OBLINOR_TOOL;  // the `oblinor` program measured
    bool wants(char section) const { return only.find(section) != std::string::npos; }
};

// Set by main() before any section runs; each party is started through this path.
std::string self;  // this program, for its parties

// Returns at once with the child's process id. The caller has to end it with stop() or collect it
// with waitFor().
pid_t startParty(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {self, "--party"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return spawn(argv);
}

// `target` is only printed. The caller decides `met`, so the text and the condition at each call
// have to be kept in step.
void printGoal(const std::string& what, const std::vector<double>& ratios, const char* target, bool met) {
    std::printf("goal  %-44s ratio %s  target %s  %s\n", what.c_str(), describe(summarise(ratios), "%.2f").c_str(),
                target, met ? "MET" : "NOT MET");
}

void printFigure(const std::string& what, const std::vector<double>& samples, const char* unit,
                 const char* format = "%.1f") {
    std::printf("      %-44s %-6s %s\n", what.c_str(), unit, describe(summarise(samples), format).c_str());
}

// Divides entry by entry, so both vectors have to hold the same rounds in the same order: {50, 60}
// against {100, 80} gives {0.5, 0.75}. Dividing within a round cancels much of what slowed both
// sides at that time. Extra entries of the longer vector are ignored.
std::vector<double> ratiosOf(const std::vector<double>& ours, const std::vector<double>& anchor) {
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(ours.size(), anchor.size()); ++i) ratios.push_back(ours[i] / anchor[i]);
    return ratios;
}

// (a) pairs of round trips, measured by one client process.
void roundTrips(const Options& options, int port, int barePort) {
    std::string out;
    double seconds = 0;
    // Blocks until the ring party has ended and collects its output. The address has a port for
    // our engine, while the bare server is passed as a port alone.
    const int code = run({self, "--party", "ring", "127.0.0.1:" + std::to_string(port), std::to_string(barePort),
                          std::to_string(options.ring)},
                         out, seconds);
    std::vector<double> ours, bare;
    std::istringstream lines(out);
    double a, b;
    // Each line holds our time and the bare one. Reading stops at the first text that is not a
    // number, so the pair count printed below is the number of pairs read, not the number asked
    // for.
    while (lines >> a >> b) {
        ours.push_back(a);
        bare.push_back(b);
    }
    std::printf("(a) setRing round trip, a new connection each, %zu pairs%s\n", ours.size(),
                code == 0 ? "" : " (some requests failed)");
    printFigure("ours", ours, "us");
    printFigure("bare cpp-httplib", bare, "us");
    const auto ratios = ratiosOf(ours, bare);  // pair by pair
    // The tail is compared between the two distributions, for instance 300 us / 200 us = 1.50. The
    // median of the per-pair ratios would hide rare slow requests.
    const double tail = summarise(ours).p99 / summarise(bare).p99;
    printGoal("(a) round trip, ours / bare, per pair", ratios, "<= 1.2", summarise(ratios).median <= 1.2);
    std::printf("goal  %-44s ratio %.2f  target <= 1.2  %s\n", "(a) round trip p99, ours / bare", tail,
                tail <= 1.2 ? "MET" : "NOT MET");
}

// Result of one keepAliveLoad() run. Only requests answered with 200 enter the latencies, and
// through them the rate; all others count as failures.
struct Load {
    double rate = 0;                 // requests per second
    std::vector<double> latencies;   // microseconds, every request
    long failures = 0;
};

// `clients` keep-alive clients sending setRing's PUT for `seconds`.
Load keepAliveLoad(int port, int clients, double seconds) {
    std::atomic<bool> stop{false};
    std::mutex mutex;  // guards load.latencies and load.failures
    Load load;
    std::vector<std::thread> workers;
    for (int t = 0; t < clients; ++t) {
        // Each worker owns its client, and so its connection, and collects into its own variables.
        // The mutex is taken once per worker after its last request, so locking does not disturb
        // the measured loop.
        workers.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            // Without this, Nagle's algorithm could hold back a small segment until the previous
            // one is acknowledged, and that wait would show up as latency.
            client.set_tcp_nodelay(true);
            // Allows for a client that waits long for a free worker, and limits how long an
            // unanswered read can delay the join below.
            client.set_read_timeout(20, 0);
            const httplib::Params form{{"ring", "1"}};
            std::vector<double> mine;
            long failed = 0;
            // The flag is read only between requests, so a request under way when time is up is
            // still finished and recorded.
            while (!stop.load()) {
                const double start = now();
                auto result = client.Put("/v1/device", form);
                if (result && result->status == 200)
                    mine.push_back((now() - start) * 1e6);
                else
                    ++failed;
            }
            std::lock_guard<std::mutex> lock(mutex);
            load.latencies.insert(load.latencies.end(), mine.begin(), mine.end());
            load.failures += failed;
        });
    }
    const double start = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    // After the joins no worker touches `load` any more, so it is read below without the mutex.
    for (auto& worker : workers) worker.join();
    // Divides by the time until the last worker ended, not by the nominal `seconds`, because the
    // requests finished after the stop are counted too: 90000 requests in 1.02 s give about 88235
    // per second.
    load.rate = static_cast<double>(load.latencies.size()) / (now() - start);
    return load;
}

// (b) and (e): paired rounds, the order alternating.
void keepAliveRounds(const Options& options, const char* label, int port, int barePort, int clients) {
    std::vector<double> ours, bare, oursLatency, bareLatency;
    long oursFailed = 0, bareFailed = 0;
    for (int round = 0; round < options.rounds; ++round) {
        Load a, b;
        // Even rounds start with the bare server, odd ones with ours, so a drift of the machine or
        // the after-effects of the preceding load do not always fall on the same side.
        if (round % 2 == 0) {
            b = keepAliveLoad(barePort, clients, 1.0);
            a = keepAliveLoad(port, clients, 1.0);
        } else {
            a = keepAliveLoad(port, clients, 1.0);
            b = keepAliveLoad(barePort, clients, 1.0);
        }
        // Rates are kept one per round, because ratiosOf() pairs them by index. Latencies are
        // pooled over the rounds, so their p99 rests on every sample.
        ours.push_back(a.rate);
        bare.push_back(b.rate);
        oursLatency.insert(oursLatency.end(), a.latencies.begin(), a.latencies.end());
        bareLatency.insert(bareLatency.end(), b.latencies.begin(), b.latencies.end());
        oursFailed += a.failures;
        bareFailed += b.failures;
    }
    std::printf("%s PUT /v1/device, %d keep-alive clients, %d paired rounds of 1 s (failed: ours %ld, bare %ld)\n",
                label, clients, options.rounds, oursFailed, bareFailed);
    printFigure("ours", ours, "req/s", "%.0f");
    printFigure("bare cpp-httplib", bare, "req/s", "%.0f");
    printFigure("ours, latency of every request", oursLatency, "us");
    printFigure("bare, latency of every request", bareLatency, "us");
    const auto ratios = ratiosOf(ours, bare);
    // A rate is better when higher, so the bound is a minimum here, while the times in (a) have a
    // maximum.
    printGoal(std::string(label) + " rate, ours / bare", ratios, ">= 0.8", summarise(ratios).median >= 0.8);
}

// Milliseconds of one PUT on a new connection while `idle` connections sit open.
double requestBesideIdleMs(int port, int idle) {
    std::vector<int> socks;
    for (int i = 0; i < idle; ++i) {
        const int sock = testsupport::connectTo(port);
        // A connection that fails is left out, so `idle` is the most that can sit open.
        if (sock >= 0) socks.push_back(sock);
    }
    // Gives the server time to accept the idle connections and assign workers to them before the
    // timed request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The clock starts before the client exists, so connecting and any wait for a free worker are
    // part of the result.
    const double start = now();
    httplib::Client client("127.0.0.1", port);
    // A server whose workers are all held by idle connections answers only once it gives one of
    // them up. The long timeout lets that wait be measured.
    client.set_read_timeout(20, 0);
    auto result = client.Put("/v1/device", httplib::Params{{"ring", "1"}});
    const double ms = (now() - start) * 1e3;
    // The failure is only reported; the time spent on it is still returned as this round's figure.
    if (!result || result->status != 200) std::fprintf(stderr, "PUT beside idle connections failed\n");
    for (int sock : socks) ::close(sock);
    // Lets the server notice the closed connections, so they do not burden the next measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ms;
}

void besideIdleRounds(const Options& options, int port, int barePort) {
    std::vector<double> ours, bare;
    for (int round = 0; round < options.rounds; ++round) {
        ours.push_back(requestBesideIdleMs(port, 32));
        bare.push_back(requestBesideIdleMs(barePort, 32));
    }
    std::printf("(d) PUT on a new connection beside 32 idle ones, %d paired rounds\n", options.rounds);
    printFigure("ours", ours, "ms", "%.2f");
    printFigure("bare cpp-httplib (its pool of workers held)", bare, "ms", "%.2f");
    // The goal looks at the worst round, since a single stall is enough to miss it and a median
    // would hide one. The ratio to the bare server is printed for comparison and decides nothing.
    const double worst = summarise(ours).max;
    std::printf("goal  %-44s worst round %.2f ms, ratio of medians ours / bare %.4f  target no stall (< 100 ms)  %s\n",
                "(d) beside idle connections", worst, summarise(ours).median / summarise(bare).median,
                worst < 100 ? "MET" : "NOT MET");
}

// ---- (c) transfers ---------------------------------------------------------

struct Scratch {
    // Paths of one run, all below `root`, so that removing `root` clears everything. Each kind of
    // transfer has a directory of its own, so a file left by one kind cannot pass for the result
    // of another.
    std::string root, source, served, libInbox, libDown, toolFiles, toolInbox, toolDown, bareInbox, bareDown, rawOut;
};

bool makeScratch(const Options& options, Scratch& s) {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char scratch[] = "/tmp/oblinor-bench-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) return false;
    s.root = scratch;
    for (auto* dir : {&s.libInbox, &s.libDown, &s.toolFiles, &s.toolInbox, &s.toolDown, &s.bareInbox, &s.bareDown}) {
        // Counts on through the loop, so the first call makes d0 for `libInbox` up to d6 for
        // `bareDown`.
        static int n = 0;
        *dir = s.root + "/d" + std::to_string(n++);
        ::mkdir(dir->c_str(), 0700);
    }
    // The source lies in the directory that `oblinor serve` offers, where `ctl fetch` asks for it
    // by the name "source.bin". The engine and the bare server get the same path, so all kinds
    // read one file.
    s.source = s.toolFiles + "/source.bin";
    s.served = s.source;
    s.rawOut = s.root + "/raw.bin";
    std::ofstream out(s.source, std::ios::binary);
    std::vector<char> block(1 << 20);
    // State of a xorshift generator. The fixed start gives the same file for a given size on every
    // run, and it has to be non-zero, because a zero state would stay zero. The state runs on from
    // block to block, so a lost or swapped block changes the checksum.
    uint32_t state = 2463534242u;
    for (size_t written = 0; written < options.mebibytes; ++written) {
        for (auto& byte : block) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<char>(state);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // A stream keeps its error state, so this one test covers a failed open as well as any write
    // that has failed by now.
    return static_cast<bool>(out);
}

// Seconds of a raw loopback copy of `from` into `to`, both parties separate processes.
double rawCopy(const std::string& from, const std::string& to) {
    int port = 0;
    // The socket listens before either party starts, so a sender that is quicker than the receiver
    // waits in the backlog instead of being refused.
    const int listening = testsupport::listenOnLoopback(port, 1, true);  // inherited by the receiver
    ::sync();  // every transfer starts with no earlier one's pages still to write back
    // The clock covers the start of both processes as well as the copy.
    const double start = now();
    pid_t receiver = startParty({"raw-recv", std::to_string(listening), to});
    pid_t sender = startParty({"raw-send", std::to_string(port), from});
    const int sent = waitFor(sender);
    // The copy is finished when the receiver has written and closed its file, which is later than
    // the moment the sender hands over its last bytes.
    const int received = waitFor(receiver);
    const double seconds = now() - start;
    ::close(listening);
    if (sent != 0 || received != 0) std::fprintf(stderr, "raw copy failed\n");
    return seconds;
}

// Results of one kind of transfer. `rate` gains one entry per round, in step with the raw copies
// it is divided by. `clientRss` stays empty for curl, for which no base is measured.
struct Side {
    std::vector<double> rate;        // MB/s per round
    std::vector<double> serverRss;   // KiB of growth per round
    std::vector<double> clientRss;
    // The printed checksum and the stored file are compared separately, so one transfer can add
    // two here.
    int badDigests = 0;
    int failures = 0;
};

// Searches the text instead of parsing it: the key has to be followed by `":"` without spaces, and
// escapes in the value are not handled. The last occurrence wins, so `{"sha256":"ab12"}` gives
// ab12 for the key sha256. A missing key gives an empty string, which measure() counts as a
// differing checksum.
std::string jsonField(const std::string& text, const std::string& key) {
    const std::string quoted = "\"" + key + "\":\"";
    auto at = text.rfind(quoted);
    if (at == std::string::npos) return {};
    at += quoted.size();
    return text.substr(at, text.find('"', at) - at);
}

// Runs the three servers over one scratch tree and times a raw copy and six kinds of transfer in
// each round. The servers live through all rounds, so their memory has to be measured afresh
// around each transfer. All results are printed after the last round, and the tree is removed once
// the servers have stopped.
void transferRounds(const Options& options, const std::string& tool) {
    Scratch s;
    if (!makeScratch(options, s)) {
        std::fprintf(stderr, "cannot write the scratch file\n");
        return;
    }
    // Reference for every later check, whichever way a copy was made.
    const std::string digest = sha256File(s.source);
    // Converts MiB to units of 10^6 bytes: 256 MiB are 268435456 bytes, or about 268.4 MB.
    const double megabytes = static_cast<double>(options.mebibytes) * 1048576.0 / 1e6;
    const int port = freePort(), barePort = freePort(), toolPort = freePort();
    pid_t engine = startParty({"engine", std::to_string(port), s.served, s.libInbox});
    pid_t bare = startParty({"bare", std::to_string(barePort), s.served, s.bareInbox});
    pid_t served = spawn({tool, "serve", "--port", std::to_string(toolPort), "--interface", "lo", "--no-advertise",
                          "--no-browse", "--files", s.toolFiles, "--inbox", s.toolInbox, "--rtsp-port", "0",
                          "--log-level", "2"});
    if (!waitUntilListening(port, kComeUp) || !waitUntilListening(barePort, kComeUp) ||
        !waitUntilListening(toolPort, kComeUp)) {
        std::fprintf(stderr, "a server did not come up\n");
        stop(engine), stop(bare), stop(served);
        return;
    }
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string toolAddress = "127.0.0.1:" + std::to_string(toolPort);
    const std::string bareUrl = "http://127.0.0.1:" + std::to_string(barePort) + "/v1/device/file?k=v";

    // Runs `argv`, returns MB/s; `serverPid`'s RSS growth and the client's go to `side`.
    auto measure = [&](Side& side, pid_t serverPid, const std::vector<std::string>& argv, const std::string& result,
                       bool controllerParty, long clientBaseKiB) {
        // Current use is read first and the peak reset after it, so VmHWM minus `before` is the
        // growth during this transfer, not the highest of all transfers so far.
        const long before = procStatus(serverPid, "VmRSS");
        resetPeakRss(serverPid);
        ::sync();  // as for the raw copy: no earlier transfer's write-back in this one's time
        std::string out;
        double seconds = 0;
        long maxRss = 0;
        const int code = run(argv, out, seconds, &maxRss);
        side.serverRss.push_back(static_cast<double>(procStatus(serverPid, "VmHWM") - before));
        // A controller party reports the time and growth of its call alone. They replace the wall
        // time of run(), so the library's rate leaves out process start and engine setup. If the
        // line cannot be parsed, the wall time stays.
        if (controllerParty) {
            double inner = 0;
            long growth = 0;
            if (std::sscanf(out.c_str(), "%lf %ld", &inner, &growth) == 2) {
                seconds = inner;
                side.clientRss.push_back(static_cast<double>(growth));
            }
        } else if (clientBaseKiB >= 0) {
            // Only the tool passes a base of zero or more; -1 means that there is neither a client
            // figure nor a printed checksum to check. The base is the peak of a ctl process
            // without a transfer, so 15000 KiB against 12000 KiB counts as 3000 KiB of growth.
            side.clientRss.push_back(static_cast<double>(maxRss - clientBaseKiB));
            const std::string printed = jsonField(out, "sha256");
            if (printed != digest) ++side.badDigests;
        }
        if (code != 0) ++side.failures;
        // `seconds` is already fixed, so hashing does not slow the reported rate. An empty
        // `result` skips the check: the tool's uploads use it and are checked once after the last
        // round.
        if (!result.empty() && sha256File(result) != digest) ++side.badDigests;
        side.rate.push_back(megabytes / seconds);
    };

    // One transfer of each kind first: the page cache and every code path warm.
    rawCopy(s.source, s.rawOut);
    std::vector<double> raw;
    Side libUp, libDown, toolUp, toolDown, bareUp, bareDown;
    // "--noproxy *" keeps curl from sending loopback requests to a proxy named in the environment.
    const std::vector<std::string> curl = {CURL_EXECUTABLE, "-s", "--noproxy", "*"};
    auto curlUpload = curl, curlDownload = curl;
    // "-T" streams the file but would use PUT, so "-X POST" selects the bare server's route. The
    // empty "Expect:" header stops curl from asking for "100 Continue" and waiting for it before
    // the body.
    curlUpload.insert(curlUpload.end(), {"-o", "/dev/null", "-X", "POST", "-T", s.source, "-H", "Expect:", "-H",
                                         "Content-Type: application/octet-stream", bareUrl});
    curlDownload.insert(curlDownload.end(), {"-o", s.bareDown + "/curl.bin", bareUrl});
    const std::vector<std::string> libGet = {self, "--party", "controller", "get", address, s.libDown};
    const std::vector<std::string> libSend = {self, "--party", "controller", "send", address, s.source};
    // "--json" makes the tool print the "sha256" field that jsonField() looks for in measure().
    const std::vector<std::string> toolFetch = {tool, "--json", "ctl", toolAddress, "fetch", "k", "source.bin",
                                                s.toolDown};
    const std::vector<std::string> toolSend = {tool, "--json", "ctl", toolAddress, "send", "k", "v", s.source};
    const std::vector<std::string> toolRing = {tool, "--json", "ctl", toolAddress, "ring", "on"};
    // Round -1 is the warm-up. Its figures go to `scratchSide`, which is dropped, and its raw copy
    // is not recorded either, so index i means the same round in `raw` and in every `rate`.
    for (int round = -1; round < options.rounds; ++round) {
        Side scratchSide;
        const bool warm = round < 0;
        const double rawSeconds = rawCopy(s.source, s.rawOut);
        if (sha256File(s.rawOut) != digest) std::fprintf(stderr, "the raw copy differs from its source\n");
        // What a ctl process takes without a transfer, the base of its RSS growth.
        std::string out;
        double seconds;
        long ctlBase = 0;
        // Measured anew in each round with `ring on`, a command that moves no file.
        run(toolRing, out, seconds, &ctlBase);
        // The functions capture this iteration's variables by reference, so they may only be
        // called before the iteration ends. Each one names the file its transfer should leave, for
        // measure() to hash.
        const std::function<void()> kinds[] = {
            [&] { measure(warm ? scratchSide : libDown, engine, libGet, s.libDown + "/source.bin", true, -1); },
            [&] { measure(warm ? scratchSide : libUp, engine, libSend, s.libInbox + "/source.bin", true, -1); },
            [&] {
                measure(warm ? scratchSide : toolDown, served, toolFetch, s.toolDown + "/source.bin", false, ctlBase);
            },
            [&] { measure(warm ? scratchSide : toolUp, served, toolSend, "", false, ctlBase); },
            [&] { measure(warm ? scratchSide : bareDown, bare, curlDownload, s.bareDown + "/curl.bin", false, -1); },
            [&] { measure(warm ? scratchSide : bareUp, bare, curlUpload, s.bareInbox + "/bare.bin", false, -1); }};
        // Each round starts with another kind, so no kind always runs first
        // after the raw copy or last in the round.
        const int count = static_cast<int>(std::size(kinds));
        // Round 2 runs the kinds in the order 2, 3, 4, 5, 0, 1. max() keeps the warm-up's -1 from
        // giving a negative index, so the warm-up and round 0 both start with kind 0.
        for (int k = 0; k < count; ++k) kinds[(k + std::max(round, 0)) % count]();
        if (!warm) raw.push_back(megabytes / rawSeconds);
    }
    // The stored copy of the tool's uploads, checked once the serve side has written it.
    const bool toolStored = sha256File(s.toolInbox + "/source.bin") == digest;

    std::printf("(c) %zu MiB file transfers, %d paired rounds after one warm-up, MB/s (1 MB = 10^6 bytes)\n",
                options.mebibytes, options.rounds);
    printFigure("raw loopback copy, file to file, 1 MiB blocks", raw, "MB/s");
    // One line group of the report. `tool` marks the rows whose goal also depends on `toolStored`.
    struct Row {
        const char* name;
        Side* side;
        bool tool;
    } rows[] = {{"library getDeviceFile", &libDown, false}, {"library sendDeviceFile", &libUp, false},
                {"tool `ctl fetch` (process wall time)", &toolDown, true},
                {"tool `ctl send` (process wall time)", &toolUp, true},
                {"curl download from the bare server", &bareDown, false},
                {"curl upload to the bare server", &bareUp, false}};
    for (const auto& row : rows) {
        printFigure(row.name, row.side->rate, "MB/s");
        printFigure(std::string("  RSS growth, serving process"), row.side->serverRss, "KiB", "%.0f");
        if (!row.side->clientRss.empty())
            printFigure(std::string("  RSS growth, client process"), row.side->clientRss, "KiB", "%.0f");
        if (row.side->badDigests || row.side->failures)
            std::printf("      ! %d transfers failed, %d checksums differ\n", row.side->failures,
                        row.side->badDigests);
    }
    if (!toolStored) std::printf("      ! the file stored by `oblinor serve` differs from its source\n");
    for (const auto& row : rows) {
        const auto ratios = ratiosOf(row.side->rate, raw);
        // Speed alone does not meet the goal: one failed run or one differing checksum is enough
        // to miss it.
        const bool intact = row.side->badDigests == 0 && row.side->failures == 0 && (!row.tool || toolStored);
        // The name's prefix selects the anchors, here and in the memory loop below, so the curl
        // rows have to keep it and no other row may start with it.
        if (std::strncmp(row.name, "curl", 4) == 0) {  // an anchor: what a plain server reaches, no goal of ours
            std::printf("anchor(c) %-40s ratio %s\n", (std::string(row.name) + " / raw copy").c_str(),
                        describe(summarise(ratios), "%.2f").c_str());
            continue;
        }
        printGoal(std::string("(c) ") + row.name + " / raw copy", ratios, ">= 0.8 (checksums equal)",
                  intact && summarise(ratios).median >= 0.8);
    }
    for (const auto& row : rows) {
        if (std::strncmp(row.name, "curl", 4) == 0) continue;
        // The limit has to hold in every round, so the maximum is used. 4096 KiB is 1/64 of the
        // default 256 MiB, so a process that held the whole file in memory would miss the goal.
        const double server = summarise(row.side->serverRss).max;
        const double client = row.side->clientRss.empty() ? 0 : summarise(row.side->clientRss).max;
        std::printf("goal  %-44s serving %.0f KiB, client %.0f KiB (worst round)  target < 4096 KiB  %s\n",
                    (std::string("(c) RSS growth, ") + row.name).c_str(), server, client,
                    server < 4096 && client < 4096 ? "MET" : "NOT MET");
    }
    // The servers go first, because they use the directories that are removed below.
    stop(engine);
    stop(bare);
    stop(served);
    std::string ignored;
    double seconds = 0;
    run({"/bin/rm", "-rf", s.root}, ignored, seconds);
}

// ---- (f) worker retirement ---------------------------------------------------

void retireRound(const Options& options, const std::string& tool) {
    char scratch[] = "/tmp/oblinor-bench-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) return;
    const int port = freePort(), toolPort = freePort();
    // Figures of one server at three points: idle, right after the burst, and at the last sample.
    // The initialisers fill `name`, `pid` and `port` by position and start the processes as they
    // do so, which is why these three come first. A negative `settledAfter` means the server is
    // not back at its idle level yet.
    struct Server {
        const char* name;
        pid_t pid;
        int port;
        long idleThreads = 0, idleRss = 0, burstThreads = 0, burstRss = 0, lastThreads = 0, lastRss = 0;
        double settledAfter = -1;
    } servers[] = {
        {"library engine", startParty({"engine", std::to_string(port), "/nonexistent", scratch}), port},
        {"tool `oblinor serve`",
         spawn({tool, "serve", "--port", std::to_string(toolPort), "--interface", "lo", "--no-advertise",
                "--no-browse", "--rtsp-port", "0", "--log-level", "2"}),
         toolPort},
    };
    for (auto& server : servers) {
        if (!waitUntilListening(server.port, kComeUp)) std::fprintf(stderr, "%s did not come up\n", server.name);
        // Lets start-up work die down, so the idle figures describe a server at rest.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        server.idleThreads = procStatus(server.pid, "Threads");
        server.idleRss = procStatus(server.pid, "VmRSS");
        // The servers are loaded one after the other, so neither burst takes processor time from
        // the other. The threads and RSS are read as soon as the load returns.
        const Load burst = keepAliveLoad(server.port, 256, 3.0);
        server.burstThreads = procStatus(server.pid, "Threads");
        server.burstRss = procStatus(server.pid, "VmRSS");
        if (burst.failures) std::fprintf(stderr, "%s: %ld requests of the burst failed\n", server.name, burst.failures);
    }
    // The quiet time counts from the end of the last server's burst.
    const double start = now();
    for (;;) {
        bool pending = false;
        for (auto& server : servers) {
            // A server that is back is not sampled again, so its last figures stay those of the
            // moment it settled.
            if (server.settledAfter >= 0) continue;
            server.lastThreads = procStatus(server.pid, "Threads");
            server.lastRss = procStatus(server.pid, "VmRSS");
            // Both limits have to hold in the same sample. With 12 threads when idle, 20 count as
            // back and 21 do not.
            if (server.lastThreads - server.idleThreads <= 8 && server.lastRss - server.idleRss <= 4096)
                server.settledAfter = now() - start;
            else
                pending = true;
        }
        // Checked after sampling, so even a wait of 0 takes one sample of each server.
        if (!pending || now() - start >= options.retireWait) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf("(f) a 3 s burst of 256 keep-alive clients, then up to %.0f s of quiet, 1 round\n",
                options.retireWait);
    for (auto& server : servers) {
        std::printf("      %-44s threads idle %ld, after the burst %ld, at the end %ld; RSS KiB idle %ld, after the "
                    "burst %ld, at the end %ld\n",
                    server.name, server.idleThreads, server.burstThreads, server.lastThreads, server.idleRss,
                    server.burstRss, server.lastRss);
        char settled[64];
        if (server.settledAfter >= 0)
            std::snprintf(settled, sizeof settled, "back after %.0f s", server.settledAfter);
        else
            std::snprintf(settled, sizeof settled, "not back after %.0f s", options.retireWait);
        // The verdict follows `settledAfter`: the goal is met if some sample was within both
        // limits before the wait ran out.
        std::printf("goal  %-44s +%ld threads, +%ld KiB vs idle (%s)  target <= 8, <= 4096  %s\n",
                    (std::string("(f) retire, ") + server.name).c_str(), server.lastThreads - server.idleThreads,
                    server.lastRss - server.idleRss, settled, server.settledAfter >= 0 ? "MET" : "NOT MET");
        stop(server.pid);
    }
    ::rmdir(scratch);
}

}  // namespace

int main(int argc, char** argv) {
    // The same program serves as benchmark and as party, so this comes before the options are
    // parsed. Dropping two arguments makes the party's name argv[0] for runParty().
    if (argc > 1 && std::strcmp(argv[1], "--party") == 0) return runParty(argc - 2, argv + 2);
    Options options;
    // Options are read as pairs of name and value, so a last argument without a partner is not
    // looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        // atoi() gives 0 for text that is not a number, and max() raises that to 1, so there is at
        // least one round and the later statistics have a sample.
        if (name == "--rounds") options.rounds = std::max(1, std::atoi(value.c_str()));
        else if (name == "--ring") options.ring = std::max(1, std::atoi(value.c_str()));
        else if (name == "--size") options.mebibytes = static_cast<size_t>(std::max(1, std::atoi(value.c_str())));
        else if (name == "--retire-wait") options.retireWait = std::atof(value.c_str());
        else if (name == "--only") options.only = value;
        else if (name == "--tool") options.tool = value;
        else {
            std::fprintf(stderr, "usage: control_bench [--rounds N] [--ring N] [--size MiB] [--retire-wait S] "
                                 "[--only abcdef] [--tool PATH]\n");
            return 2;
        }
    }
    char path[4096];
    // The link gives the program's full path, whereas argv[0] may be relative or found through
    // PATH. readlink() adds no terminating zero, so the string is assigned with its length.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return 1;
    self.assign(path, static_cast<size_t>(length));
    const std::string& tool = options.tool;

    std::printf("control benchmark: %d rounds, %u hardware threads; parties in processes of their own\n",
                options.rounds, std::thread::hardware_concurrency());
    // These four sections share one engine and one bare server, started only if at least one of
    // them is wanted.
    if (options.wants('a') || options.wants('b') || options.wants('d') || options.wants('e')) {
        const int port = freePort(), barePort = freePort();
        // The paths name nothing that exists, because these sections send only the ring request
        // and move no files.
        pid_t engine = startParty({"engine", std::to_string(port), "/nonexistent", "/nonexistent"});
        pid_t bare = startParty({"bare", std::to_string(barePort), "/nonexistent", "/nonexistent"});
        if (!waitUntilListening(port, kComeUp) || !waitUntilListening(barePort, kComeUp)) {
            std::fprintf(stderr, "a server did not come up\n");
            return 1;
        }
        if (options.wants('a')) roundTrips(options, port, barePort);
        if (options.wants('b')) keepAliveRounds(options, "(b)", port, barePort, 8);
        if (options.wants('d')) besideIdleRounds(options, port, barePort);
        // Comes last of the four, so the load of 256 clients precedes none of the lighter
        // measurements on these servers.
        if (options.wants('e')) keepAliveRounds(options, "(e)", port, barePort, 256);
        stop(engine);
        stop(bare);
    }
    // Output to a pipe or file is fully buffered, so this shows the finished sections before the
    // long transfers begin.
    std::fflush(stdout);
    if (options.wants('c')) transferRounds(options, tool);
    std::fflush(stdout);
    if (options.wants('f')) retireRound(options, tool);
    return 0;
}
