// Measures secure mode next to plain mode in the same run, every party in a
// process of its own, two engines serving (one plain, one secure, paired with
// the controlling identity beforehand through their pairings.json):
//  (a) setRing round trip on one kept-alive connection per mode (the secure
//      one over TLS 1.3 with a client certificate), pair by pair, the order
//      alternating;
//  (b) 256 MiB sent and fetched through a Controller (a process per
//      transfer), plain and secure in the same round; sizes and checksums
//      compared; with the processor time each transfer cost either side.
// Each figure is the median of its samples with its spread and p99; each goal
// is one "goal" line with its ratio: round trip within 1.5x of plain,
// transfer at least 0.8x of plain. Everything runs on loopback; the engines
// name the interface "lo" and run no discovery.
//
//   secure_bench [--rounds N] [--ring N] [--size MiB]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ChildProcess.h"
#include "LoopbackSockets.h"
#include "ProcessFigures.h"
#include "SecureParties.h"

using bench::describe;
using bench::sha256File;
using bench::summarise;
using testsupport::ChildProcess;

namespace {

struct Options {
    int rounds = 3;
    int ring = 2000;
    size_t mebibytes = 256;
};

std::string self;  // this program, for its parties

void printFigure(const std::string& what, const std::vector<double>& samples, const char* unit) {
    std::printf("      %-44s %-6s %s\n", what.c_str(), unit, describe(summarise(samples)).c_str());
}

void printGoal(const std::string& what, const std::vector<double>& ratios, const char* target, bool met) {
    std::printf("goal  %-44s ratio %s  target %s  %s\n", what.c_str(), describe(summarise(ratios), "%.2f").c_str(),
                target, met ? "MET" : "NOT MET");
}

std::vector<double> ratiosOf(const std::vector<double>& ours, const std::vector<double>& anchor) {
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(ours.size(), anchor.size()); ++i) ratios.push_back(ours[i] / anchor[i]);
    return ratios;
}

// Runs one party to its end: its output and exit code.
int runParty(const std::vector<std::string>& arguments, std::string& out) {
    std::vector<std::string> argv = {self, "--party"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ChildProcess party(argv);
    out.clear();
    for (;;) {
        std::string line = party.readLine(std::chrono::minutes(10));
        if (line.empty()) break;
        out += line + "\n";
    }
    return party.finish();
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// pairings.json naming one trusted peer, as an engine writes it.
void trust(const std::string& state, const std::string& fingerprint, const std::string& address) {
    const std::string path = state + "/pairings.json";
    std::ofstream(path) << "{\"pairings\":[{\"fingerprint\":\"" << fingerprint << "\",\"address\":\"" << address
                        << "\",\"paired_at\":" << std::time(nullptr) << "}]}\n";
    ::chmod(path.c_str(), 0600);
}

void removeTree(const std::string& path) { std::system(("rm -rf '" + path + "'").c_str()); }

// (a) pairs of round trips, measured by one client process.
bool roundTrips(const Options& options, int plainPort, int securePort, const std::string& controllerState) {
    std::string out;
    const int code = runParty(
        {"ring", std::to_string(plainPort), std::to_string(securePort), controllerState, std::to_string(options.ring)},
        out);
    std::vector<double> plain, secure;
    std::istringstream lines(out);
    double a = 0, b = 0;
    while (lines >> a >> b) {
        plain.push_back(a);
        secure.push_back(b);
    }
    if (plain.empty()) {
        std::printf("(a) setRing round trip: the secure device could not be reached over TLS\n");
        return false;
    }
    std::printf("(a) setRing round trip on one kept-alive connection, %zu pairs%s\n", plain.size(),
                code == 0 ? "" : " (some requests failed)");
    printFigure("plain", plain, "us");
    printFigure("secure (TLS 1.3, client certificate)", secure, "us");
    const auto ratios = ratiosOf(secure, plain);
    const double tail = summarise(secure).p99 / summarise(plain).p99;
    printGoal("(a) round trip, secure / plain, per pair", ratios, "<= 1.5", summarise(ratios).median <= 1.5);
    std::printf("goal  %-44s ratio %.2f  target <= 1.5  %s\n", "(a) round trip p99, secure / plain", tail,
                tail <= 1.5 ? "MET" : "NOT MET");
    return true;
}

// One transfer through a Controller process: its seconds (negative on
// failure) and the processor time it cost the controller's process and the
// device's (the engine `device`).
struct Transfer {
    double seconds = -1;
    double controllerCpu = 0;
    double deviceCpu = 0;
};

Transfer transfer(const std::string& mode, int port, const std::string& path, const std::string& state,
                  pid_t device) {
    Transfer done;
    std::string out;
    const double deviceBefore = testsupport::cpuSeconds(device);
    const int code = runParty({"controller", mode, "127.0.0.1:" + std::to_string(port), path, state}, out);
    done.deviceCpu = testsupport::cpuSeconds(device) - deviceBefore;
    if (code != 0) return done;
    std::istringstream figures(out);
    figures >> done.seconds >> done.controllerCpu;
    return done;
}

// (b) send and get, plain and secure in every round; rates in MiB/s.
void transfers(const Options& options, int plainPort, int securePort, pid_t plainDevice, pid_t secureDevice,
               const std::string& controllerState, const std::string& work) {
    const std::string source = work + "/source.bin";
    const std::string expected = sha256File(source);
    const double mebibytes = static_cast<double>(options.mebibytes);
    std::vector<double> rates[2][2];  // [send, get][plain, secure]
    std::vector<double> cpu[2][2][2];  // [send, get][plain, secure][controller, device], ms per transfer
    int wrong = 0, failed = 0;
    for (int round = 0; round < options.rounds; ++round) {
        for (int direction = 0; direction < 2; ++direction) {
            for (int turn = 0; turn < 2; ++turn) {
                const int secure = (round + turn) % 2;  // the order alternates round by round
                const std::string inbox = work + (secure ? "/secure-inbox" : "/plain-inbox");
                const std::string fetched = work + "/fetched";
                removeTree(fetched);
                ::mkdir(fetched.c_str(), 0755);
                removeTree(inbox + "/source.bin");
                const int port = secure ? securePort : plainPort;
                const std::string state = secure ? controllerState : "-";
                const pid_t device = secure ? secureDevice : plainDevice;
                const Transfer done = direction == 0 ? transfer("send", port, source, state, device)
                                                     : transfer("get", port, fetched, state, device);
                if (done.seconds <= 0) {
                    ++failed;
                    continue;
                }
                const std::string arrived = direction == 0 ? inbox + "/source.bin" : fetched + "/source.bin";
                if (sha256File(arrived) != expected) ++wrong;
                rates[direction][secure].push_back(mebibytes / done.seconds);
                cpu[direction][secure][0].push_back(done.controllerCpu * 1e3);
                cpu[direction][secure][1].push_back(done.deviceCpu * 1e3);
            }
        }
    }
    std::printf("(b) %zu MiB through a Controller, %d rounds%s%s\n", options.mebibytes, options.rounds,
                failed ? " (some transfers failed)" : "", wrong ? " (CHECKSUMS DIFFER)" : ", checksums equal");
    const char* names[2] = {"send", "get"};
    for (int direction = 0; direction < 2; ++direction) {
        printFigure(std::string(names[direction]) + " plain", rates[direction][0], "MiB/s");
        printFigure(std::string(names[direction]) + " secure", rates[direction][1], "MiB/s");
        // What each transfer cost in processor time (all threads; the device's in 10 ms ticks):
        // less noisy than the rates on a shared machine, and what a small device pays.
        for (int mode = 0; mode < 2; ++mode) {
            const std::string what = std::string(names[direction]) + (mode ? " secure" : " plain") + " cpu, ";
            printFigure(what + "controller", cpu[direction][mode][0], "ms");
            printFigure(what + "device", cpu[direction][mode][1], "ms");
        }
        const auto ratios = ratiosOf(rates[direction][1], rates[direction][0]);
        printGoal(std::string("(b) ") + names[direction] + " rate, secure / plain, per round", ratios, ">= 0.8",
                  !ratios.empty() && summarise(ratios).median >= 0.8);
    }
}

bool makeSource(const std::string& path, size_t mebibytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (size_t m = 0; m < mebibytes && out; ++m) {
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(block.data() + i, &x, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    self = argv[0];
    if (argc >= 2 && std::strcmp(argv[1], "--party") == 0) return securebench::runParty(argc - 2, argv + 2);
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--rounds") options.rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (name == "--ring") options.ring = std::max(1, std::atoi(argv[i + 1]));
        else if (name == "--size") options.mebibytes = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
        else {
            std::fprintf(stderr, "usage: secure_bench [--rounds N] [--ring N] [--size MiB]\n");
            return 2;
        }
    }
    char pattern[] = "/tmp/secure-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string work = pattern;
    const std::string deviceState = work + "/device-state", controllerState = work + "/controller-state";
    for (const char* folder : {"/plain-inbox", "/secure-inbox"}) ::mkdir((work + folder).c_str(), 0755);
    if (!makeSource(work + "/source.bin", options.mebibytes)) {
        std::fprintf(stderr, "secure_bench: cannot write %s/source.bin\n", work.c_str());
        removeTree(work);
        return 1;
    }

    // Both identities, then each trusts the other, as a pairing leaves them.
    std::string deviceFingerprint, controllerFingerprint;
    if (runParty({"identity", deviceState}, deviceFingerprint) != 0 ||
        runParty({"identity", controllerState}, controllerFingerprint) != 0) {
        std::fprintf(stderr, "secure_bench: no secure identity could be made\n");
        removeTree(work);
        return 1;
    }
    const int plainPort = testsupport::freePort(), securePort = testsupport::freePort();
    trust(deviceState, trimmed(controllerFingerprint), "127.0.0.1");
    trust(controllerState, trimmed(deviceFingerprint), "127.0.0.1:" + std::to_string(securePort));

    const std::string served = work + "/source.bin";
    ChildProcess plain({self, "--party", "engine", std::to_string(plainPort), served, work + "/plain-inbox", "-"});
    ChildProcess secure(
        {self, "--party", "engine", std::to_string(securePort), served, work + "/secure-inbox", deviceState});
    int status = 0;
    if (!testsupport::waitUntilListening(plainPort, std::chrono::seconds(10)) ||
        !testsupport::waitUntilListening(securePort, std::chrono::seconds(10))) {
        std::fprintf(stderr, "secure_bench: an engine did not start\n");
        status = 1;
    } else {
        std::printf("secure_bench: plain engine on %d, secure engine on %d (fingerprint %s)\n", plainPort, securePort,
                    trimmed(deviceFingerprint).c_str());
        if (!roundTrips(options, plainPort, securePort, controllerState)) status = 1;
        else transfers(options, plainPort, securePort, plain.pid, secure.pid, controllerState, work);
    }
    plain.finish();
    secure.finish();
    removeTree(work);
    return status;
}
