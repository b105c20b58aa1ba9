// oblinor-discovery-probe: one engine from the command line, its device events
// as JSON lines on standard output, so that tests and benchmarks can run
// engines as separate processes (in separate network namespaces).
//
//   oblinor-discovery-probe --interface lo --name NAME [--port N] [--no-advertise]
//       [--no-search] [--controlled] [--os T] [--cpu T] [--describe T] [--ability N]
//       [--log-level N] [--log-lines] [--max-seconds N] [--every-interface-in-netns NS]
//
// --every-interface-in-netns leaves the interface list empty (every
// interface); it is accepted only when the probe runs inside the named network
// namespace (ip netns exec NS ...), never in the host's, where every interface
// would include the machine's real network.
//
// Lines: {"event":"ready","uuid":...,"t_us":...} after initialize (with
// "init_us" the time initialize was entered), {"event":"add"|"remove", device
// fields, "t_us"} per observer call, {"event":"released","release_us":...,"t_us"}
// after release, {"event":"devices","devices":[...]} on request, and with
// --log-lines every library log line as {"event":"log","line":...}. t_us are
// microseconds of the wall clock, comparable between processes.
// Standard input takes commands, one a line: "release", "devices", "quit".
// The program releases and exits on "quit", at end of input, on SIGTERM, or
// after --max-seconds (default 120), whichever comes first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "Oblinor/Engine.h"

using namespace Oblinor;

namespace {

int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::mutex outputMutex;

void emit(nlohmann::json line) {
    line["t_us"] = wallMicros();
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

nlohmann::json deviceJson(const Device& device) {
    return {{"uuid", device.uuid},         {"address", device.address},   {"version", device.version},
            {"name", device.info.name},    {"os", device.info.os},        {"cpu", device.info.cpu},
            {"describe", device.info.describe}, {"ability", device.info.abilityType}};
}

class PrintingObserver : public EngineObserver {
public:
    void onDeviceAdd(const Device& device) override {
        nlohmann::json line = deviceJson(device);
        line["event"] = "add";
        emit(line);
    }
    void onDeviceRemove(const Device& device) override {
        nlohmann::json line = deviceJson(device);
        line["event"] = "remove";
        emit(line);
    }
    void onLog(const std::string& line) override { emit({{"event", "log"}, {"line", line}}); }
};

// True when this process runs in the network namespace `name` of ip netns.
bool inNetworkNamespace(const std::string& name) {
    struct stat ours {}, named {};
    if (name.empty() || name.find('/') != std::string::npos) return false;
    if (stat("/proc/self/ns/net", &ours) != 0 || stat(("/run/netns/" + name).c_str(), &named) != 0) return false;
    return ours.st_ino == named.st_ino && ours.st_dev == named.st_dev;
}

// SIGTERM ends the program like "quit" (released, goodbyes sent): the
// handler only wakes the main loop through this pipe.
int terminationPipe[2] = {-1, -1};

void onTerminate(int) {
    char byte = 1;
    ssize_t ignored = ::write(terminationPipe[1], &byte, 1);
    (void)ignored;
}

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr, "oblinor-discovery-probe: %s\n", message);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    EngineConfiguration configuration;
    configuration.enableBeingControlled = false;
    configuration.controlPort = 9898;
    configuration.log.level = LOG_LEVEL_WARNING;
    int maxSeconds = 120;
    std::string everyInterfaceNamespace;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value of " + option).c_str());
            return argv[++i];
        };
        if (option == "--interface") configuration.networkInterfaceNames.push_back(value());
        else if (option == "--name") configuration.info.name = value();
        else if (option == "--port") configuration.controlPort = std::atoi(value().c_str());
        else if (option == "--os") configuration.info.os = value();
        else if (option == "--cpu") configuration.info.cpu = value();
        else if (option == "--describe") configuration.info.describe = value();
        else if (option == "--ability") configuration.info.abilityType = std::atoi(value().c_str());
        else if (option == "--log-level") configuration.log.level = static_cast<LOG_LEVEL>(std::atoi(value().c_str()));
        else if (option == "--log-lines") configuration.log.logOut = true;
        else if (option == "--max-seconds") maxSeconds = std::atoi(value().c_str());
        else if (option == "--no-advertise") configuration.enableBeingSearched = false;
        else if (option == "--no-search") configuration.enableSearch = false;
        else if (option == "--controlled") configuration.enableBeingControlled = true;
        else if (option == "--every-interface-in-netns") everyInterfaceNamespace = value();
        else usage(("unknown option " + option).c_str());
    }
    // Every interface would include the machine's real network: refuse, unless
    // asked for explicitly inside a namespace of its own.
    if (!everyInterfaceNamespace.empty()) {
        if (!configuration.networkInterfaceNames.empty()) usage("--every-interface-in-netns takes no --interface");
        if (!inNetworkNamespace(everyInterfaceNamespace)) usage("not inside that network namespace: refused");
    } else if (configuration.networkInterfaceNames.empty()) {
        usage("name at least one --interface (lo in the host namespace)");
    }

    if (pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction action {};
        action.sa_handler = &onTerminate;
        sigaction(SIGTERM, &action, nullptr);
    }

    Engine* engine = Engine::instance();
    PrintingObserver observer;
    engine->addObserver(&observer);
    int64_t initStart = wallMicros();
    engine->initialize(configuration);
    emit({{"event", "ready"}, {"init_us", initStart}});

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxSeconds);
    bool released = false;
    std::string pendingInput;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd inputs[2] = {{STDIN_FILENO, POLLIN, 0}, {terminationPipe[0], POLLIN, 0}};
        int ready = ::poll(inputs, terminationPipe[0] >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
        if (ready <= 0) continue;
        if (inputs[1].revents & POLLIN) break;
        char buffer[256];
        ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) break;
        pendingInput.append(buffer, static_cast<size_t>(got));
        bool quit = false;
        for (size_t end; (end = pendingInput.find('\n')) != std::string::npos;) {
            std::string command = pendingInput.substr(0, end);
            pendingInput.erase(0, end + 1);
            if (command == "release" && !released) {
                int64_t releaseStart = wallMicros();
                engine->release();
                released = true;
                emit({{"event", "released"}, {"release_us", releaseStart}});
            } else if (command == "devices") {
                std::vector<Device> devices;
                engine->getDevices(devices);
                nlohmann::json list = nlohmann::json::array();
                for (const Device& device : devices) list.push_back(deviceJson(device));
                emit({{"event", "devices"}, {"devices", list}});
            } else if (command == "quit") {
                quit = true;
            }
        }
        if (quit) break;
    }
    if (!released) engine->release();
    engine->addObserver(nullptr);
    return 0;
}
