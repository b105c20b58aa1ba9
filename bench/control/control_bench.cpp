// Measures the control protocol against baselines taken in the same run:
//  (a) round trip of setRing: our Controller against our engine versus a bare
//      cpp-httplib client calling a bare cpp-httplib server with the same route;
//  (b) requests per second of PUT "/v1/device" under concurrent keep-alive
//      load, our server versus the bare server;
//  (c) MB/s of getDeviceFile and sendDeviceFile of a 256 MiB file versus curl
//      against the same engine, with the peak RSS growth of this process;
//  (d) a request on a new connection while 32 idle connections sit open, our
//      server versus the bare server (whose fixed pool they hold);
//  (e) requests per second with 256 keep-alive clients, ours versus bare.
// Everything runs on loopback; the engine's mDNS is off and names "lo".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"
#include "Quarnel/Logger.h"

using namespace Oblinor;
using Clock = std::chrono::steady_clock;

namespace {

class QuietObserver : public EngineObserver {
public:
    void onDeviceAdd(const Device&) override {}
    void onDeviceRemove(const Device&) override {}
    void onLog(const std::string&) override {}
};

class BenchObserver : public ControllerObserver {
public:
    std::string servedPath;
    std::string receiveDirectory;
    int onGetDeviceConfiguration(const std::string&, DeviceConfiguration&) override { return 0; }
    int onGetDeviceFile(const std::string&, const std::string&, const std::string&, std::string& path,
                        FILE_TYPE&) override {
        path = servedPath;
        return 0;
    }
    int onReceiveDeviceFile(const std::string&, const std::string&, const std::string&, const std::string&,
                            const int&, std::string& directory) override {
        directory = receiveDirectory;
        return 0;
    }
    int onReceiveDeviceFileStatus(const std::string&, int) override { return 0; }
    int onSetRing(const std::string&, const bool&) override { return 0; }
    int onSetKey(const std::string&, const int&) override { return 0; }
    int onRealTimeLog(const std::string&, const std::string&) override { return 0; }
    int onCustomerString(const std::string&, const std::string&, std::string&) override { return 0; }
    int onSetDeviceUpgrade(const std::string&, const bool&) override { return 0; }
    int onReceiveDeviceUpgradeProgress(const std::string&, const int&) override { return 0; }
    int onGetCameraConfiguration(const std::string&, CameraConfiguration&) override { return 0; }
    int onSetCameraConfiguration(const std::string&, const CameraConfiguration&) override { return 0; }
    int onGetMicrophoneConfiguration(const std::string&, MicrophoneConfiguration&) override { return 0; }
    int onSetMicrophoneConfiguration(const std::string&, const MicrophoneConfiguration&) override { return 0; }
    int onGetSpeakerConfiguration(const std::string&, SpeakerConfiguration&) override { return 0; }
    int onSetSpeakerConfiguration(const std::string&, const SpeakerConfiguration&) override { return 0; }
    int onNoticeChannelJoin(const std::string&, const CHANNEL_TYPE&) override { return 0; }
    int onNoticeChannelLeave(const std::string&, const CHANNEL_TYPE&) override { return 0; }
    int onSetRtspServerStart(const std::string&) override { return 0; }
    int onSetRtspServerStop(const std::string&) override { return 0; }
    int onReceiveRtspServerStatus(const std::string&, const int&) override { return 0; }
    int onSetRtspClientStart(const std::string&, const std::string&) override { return 0; }
    int onSetRtspClientStop(const std::string&) override { return 0; }
    int onReceiveRtspClientStatus(const std::string&, const int&) override { return 0; }
    int onGetRtspServerUrl(const std::string&, std::vector<RtspServerUrlInfo>&) override { return 0; }
};

int freePort() {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(sock);
    return port;
}

bool waitListening(int port) {
    for (int i = 0; i < 2500; ++i) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(0, 100000);
        if (client.Get("/")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

double medianMicroseconds(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}
long currentRssKiB() { return statusKiB("VmRSS"); }
// The peak since the last resetPeakRss().
long peakRssKiB() { return statusKiB("VmHWM"); }
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Requests per second of `threads` keep-alive clients for `seconds`.
double keepAliveRate(int port, int threads, double seconds) {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            const httplib::Params form{{"ring", "1"}};
            while (!stop.load()) {
                auto result = client.Put("/v1/device", form);
                if (result && result->status == 200) done.fetch_add(1);
            }
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& worker : workers) worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(done.load()) / elapsed;
}

// Milliseconds of one PUT on a new connection while `idle` connections sit open.
double requestBesideIdleMs(int port, int idle) {
    std::vector<int> socks;
    for (int i = 0; i < idle; ++i) {
        const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) socks.push_back(sock);
        else ::close(sock);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    auto result = client.Put("/v1/device", httplib::Params{{"ring", "1"}});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!result || result->status != 200) std::fprintf(stderr, "PUT beside idle connections failed\n");
    for (int sock : socks) ::close(sock);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ms;
}

int runCurl(const std::string& arguments) {
    const std::string command = std::string(CURL_EXECUTABLE) + " -s --noproxy '*' " + arguments;
    return std::system(command.c_str());
}

double secondsOf(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void printRatio(const char* what, double ours, double baseline, const char* unit, const char* goal) {
    std::printf("%-44s ours %10.1f %-6s baseline %10.1f %-6s ratio %.2f  (goal %s)\n", what, ours, unit, baseline,
                unit, ours / baseline, goal);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    Quarnel::LoggerConfiguration quiet;
    quiet.ownOutput = false;
    quiet.level = LOG_LEVEL_ERROR;

    QuietObserver logs;
    BenchObserver observer;
    Engine* engine = Engine::instance();
    engine->addObserver(&logs);
    engine->addControllerObserver(&observer);
    EngineConfiguration configuration;
    configuration.enableBeingSearched = false;
    configuration.enableSearch = false;
    configuration.networkInterfaceNames = {"lo"};
    configuration.controlPort = freePort();
    configuration.log.logOut = true;
    configuration.log.level = LOG_LEVEL_ERROR;
    configuration.info.name = "control-bench-" + std::to_string(::getpid());
    engine->initialize(configuration);
    const int port = configuration.controlPort;
    if (!waitListening(port)) {
        std::fprintf(stderr, "the engine's control server did not come up on %d\n", port);
        return 1;
    }
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::shared_ptr<Controller> controller = engine->createController();

    // The bare baseline: the same route on a cpp-httplib server with its defaults.
    httplib::Server bare;
    bare.Put("/v1/device", [](const httplib::Request& request, httplib::Response& response) {
        response.status = request.has_param("ring") ? 200 : 400;
    });
    const int barePort = bare.bind_to_any_port("0.0.0.0");
    std::thread bareThread([&] { bare.listen_after_bind(); });
    waitListening(barePort);

    // (a) round trip, a new connection per request on both sides.
    std::vector<double> ours;
    std::vector<double> baseline;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (controller->setRing(address, true) != 0) std::fprintf(stderr, "setRing failed\n");
        ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        start = Clock::now();
        {
            httplib::Client client("127.0.0.1", barePort);
            client.set_connection_timeout(5, 0);
            client.set_read_timeout(5, 0);
            client.set_write_timeout(5, 0);
            auto result = client.Put("/v1/device", httplib::Params{{"ring", "1"}});
            if (!result || result->status != 200) std::fprintf(stderr, "bare PUT failed\n");
        }
        baseline.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::printf("control benchmark, %d rounds, %u hardware threads\n", rounds, std::thread::hardware_concurrency());
    printRatio("(a) setRing round trip, median", medianMicroseconds(ours), medianMicroseconds(baseline), "us",
               "<= 1.2");

    // (b) keep-alive load on route 10.
    const int threads = 8;
    double oursRate = 0;
    double bareRate = 0;
    for (int round = 0; round < 3; ++round) {  // alternating, best of three
        oursRate = std::max(oursRate, keepAliveRate(port, threads, 1.0));
        bareRate = std::max(bareRate, keepAliveRate(barePort, threads, 1.0));
    }
    char label[64];
    std::snprintf(label, sizeof label, "(b) PUT /v1/device, %d keep-alive clients", threads);
    printRatio(label, oursRate, bareRate, "req/s", ">= 0.8");

    // (d) idle connections beside a request.
    const double oursIdle = requestBesideIdleMs(port, 32);
    const double bareIdle = requestBesideIdleMs(barePort, 32);
    printRatio("(d) PUT beside 32 idle connections", oursIdle, bareIdle, "ms", "no stall");

    // (e) many keep-alive clients.
    oursRate = bareRate = 0;
    for (int round = 0; round < 3; ++round) {
        oursRate = std::max(oursRate, keepAliveRate(port, 256, 1.0));
        bareRate = std::max(bareRate, keepAliveRate(barePort, 256, 1.0));
    }
    printRatio("(e) PUT /v1/device, 256 keep-alive clients", oursRate, bareRate, "req/s", ">= 0.8");
    bare.stop();
    bareThread.join();

    // (c) 256 MiB both ways, against curl on the same engine.
    char scratch[] = "/tmp/oblinor-bench-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) return 1;
    const std::string dir = scratch;
    const std::string source = dir + "/source.bin";
    const std::size_t size = 256u * 1024 * 1024;
    {
        std::ofstream out(source, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
        for (std::size_t written = 0; written < size; written += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ::mkdir((dir + "/down").c_str(), 0700);
    ::mkdir((dir + "/up").c_str(), 0700);
    observer.servedPath = source;
    observer.receiveDirectory = dir + "/up";
    const double mebibytes = static_cast<double>(size) / 1e6;

    // Warm the page cache and the code paths once.
    std::string fileName;
    controller->getDeviceFile(address, "k", "v", dir + "/down", fileName);
    const long rssBefore = currentRssKiB();
    resetPeakRss();
    // Alternate ours and curl's, best of three each, to ride out a busy machine.
    const std::string url = "'http://" + address + "/v1/device/file?k=v'";
    double oursDown = 1e9, oursUp = 1e9, curlDown = 1e9, curlUp = 1e9;
    long rssAfter = 0;
    long rssAfterCurl = 0;
    for (int round = 0; round < 3; ++round) {
        resetPeakRss();
        oursDown = std::min(oursDown, secondsOf([&] {
            if (controller->getDeviceFile(address, "k", "v", dir + "/down", fileName) != 0)
                std::fprintf(stderr, "getDeviceFile failed\n");
        }));
        oursUp = std::min(oursUp, secondsOf([&] {
            if (controller->sendDeviceFile(address, "k", "v", source, FILE_TYPE{}) != 0)
                std::fprintf(stderr, "sendDeviceFile failed\n");
        }));
        rssAfter = std::max(rssAfter, peakRssKiB());
        resetPeakRss();
        curlDown = std::min(curlDown, secondsOf([&] { runCurl("-o '" + dir + "/down/curl.bin' " + url); }));
        curlUp = std::min(curlUp, secondsOf([&] {
            runCurl("-o /dev/null -X POST -T '" + source +
                    "' -H 'Expect:' -H 'Content-Type: application/octet-stream' "
                    "-H 'Content-Disposition: attachment; filename=\"curl.bin\"' " +
                    url);
        }));
        rssAfterCurl = std::max(rssAfterCurl, peakRssKiB());
    }
    printRatio("(c) getDeviceFile 256 MiB vs curl", mebibytes / oursDown, mebibytes / curlDown, "MB/s", ">= 0.9");
    printRatio("(c) sendDeviceFile 256 MiB vs curl", mebibytes / oursUp, mebibytes / curlUp, "MB/s", ">= 0.9");
    std::printf("(c) RSS %ld KiB before, peak %ld KiB during our two transfers (growth %ld KiB, goal < 4096); "
                "peak %ld KiB while serving curl\n",
                rssBefore, rssAfter, rssAfter - rssBefore, rssAfterCurl);

    std::system(("rm -rf '" + dir + "'").c_str());
    controller.reset();
    engine->addControllerObserver(nullptr);
    engine->release();
    engine->addObserver(nullptr);
    return 0;
}
