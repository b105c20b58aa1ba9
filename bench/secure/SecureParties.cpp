// Parties, one per process ("-" as STATE: plain mode):
//   identity STATE               makes (or reloads) the identity kept in STATE; prints "FINGERPRINT"
//   engine PORT SERVED INBOX STATE
//                                an engine's control server until its standard input ends; it
//                                serves file SERVED and stores uploads in INBOX
//   ring PLAIN_PORT SECURE_PORT STATE N
//                                N pairs of setRing round trips, each on one kept-alive
//                                connection per mode (the secure one over TLS with the
//                                certificate kept in STATE); prints "PLAIN_US SECURE_US" per pair
//   controller get|send ADDRESS PATH STATE
//                                one getDeviceFile into directory PATH or one sendDeviceFile of
//                                file PATH through a Controller; prints "SECONDS CPU_SECONDS",
//                                the processor time this process used for it, all threads
#include "SecureParties.h"

#include <sys/resource.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BenchObserver.h"
#include "BenchSupport.h"
#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"
#include "Observers.h"

using namespace Oblinor;

namespace securebench {

namespace {

using bench::BenchObserver;
using bench::now;

// User and system time of this process so far, every thread's.
double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string stateOf(const char* argument) { return std::strcmp(argument, "-") == 0 ? "" : argument; }

// Starts the engine singleton on lo without discovery; `control` runs its
// control server on `port`; a non-empty `state` is secure mode.
Engine* startEngine(bool control, int port, const std::string& state, testsupport::QuietEngineObserver& logs,
                    BenchObserver& observer) {
    Engine* engine = Engine::instance();
    engine->addObserver(&logs);
    engine->addControllerObserver(&observer);
    EngineConfiguration configuration;
    configuration.enableBeingControlled = control;
    configuration.enableBeingSearched = false;
    configuration.enableSearch = false;
    configuration.networkInterfaceNames = {"lo"};
    configuration.controlPort = port;
    configuration.log.logOut = true;
    configuration.log.level = LOG_LEVEL_ERROR;
    configuration.info.name = "secure-bench-" + std::to_string(::getpid());
    configuration.security.stateDirectory = state;
    if (engine->initialize(configuration) != 0) return nullptr;
    return engine;
}

void stopEngine(Engine* engine) {
    engine->addControllerObserver(nullptr);
    engine->release();
    engine->addObserver(nullptr);
}

int identityParty(char** argv) {
    testsupport::QuietEngineObserver logs;
    BenchObserver observer;
    Engine* engine = startEngine(false, 0, stateOf(argv[0]), logs, observer);
    if (engine == nullptr) return 1;
    std::string fingerprint, code;
    const int result = engine->getSecureIdentity(fingerprint, code);
    std::printf("%s\n", fingerprint.c_str());
    std::fflush(stdout);
    stopEngine(engine);
    return result == 0 ? 0 : 1;
}

int engineParty(char** argv) {
    testsupport::QuietEngineObserver logs;
    BenchObserver observer;
    observer.servedPath = argv[1];
    observer.receiveDirectory = argv[2];
    Engine* engine = startEngine(true, std::atoi(argv[0]), stateOf(argv[3]), logs, observer);
    if (engine == nullptr) return 1;
    char ignored[256];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
    stopEngine(engine);
    return 0;
}

// One setRing request as the Controller sends it, on the client's kept-alive connection.
bool ring(httplib::ClientImpl& client) {
    auto result = client.Put("/v1/device", httplib::Params{{"ring", "1"}});
    return result && result->status == 200;
}

int ringParty(char** argv) {
    const int plainPort = std::atoi(argv[0]);
    const int securePort = std::atoi(argv[1]);
    const std::string state = argv[2];
    const int count = std::atoi(argv[3]);
    httplib::ClientImpl plain("127.0.0.1", plainPort);
    httplib::SSLClient secure("127.0.0.1", securePort, state + "/identity.crt", state + "/identity.key");
    // The device's certificate is self-signed; the device checks ours, which is what is timed.
    secure.enable_server_certificate_verification(false);
    for (httplib::ClientImpl* client : {&plain, static_cast<httplib::ClientImpl*>(&secure)}) {
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);
        client->set_connection_timeout(5, 0);
        client->set_read_timeout(5, 0);
    }
    // Both connections are opened (and the TLS handshake done) before timing.
    if (!ring(plain) || !ring(secure)) {
        std::fprintf(stderr, "secure_bench: the first setRing failed (plain %d, secure %d)\n", ring(plain) ? 1 : 0,
                     ring(secure) ? 1 : 0);
        return 1;
    }
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        double samples[2] = {0, 0};
        // The order alternates, so neither mode always runs on a warmer cache.
        for (int turn = 0; turn < 2; ++turn) {
            const int which = (i + turn) % 2;
            const double start = now();
            if (!ring(which == 0 ? plain : static_cast<httplib::ClientImpl&>(secure))) ++failures;
            samples[which] = (now() - start) * 1e6;
        }
        std::printf("%.1f %.1f\n", samples[0], samples[1]);
    }
    std::fflush(stdout);
    if (failures > 0) std::fprintf(stderr, "secure_bench: %d setRing requests failed\n", failures);
    return failures == 0 ? 0 : 1;
}

int controllerParty(char** argv) {
    const std::string mode = argv[0];
    const std::string address = argv[1];
    const std::string path = argv[2];
    testsupport::QuietEngineObserver logs;
    BenchObserver observer;
    Engine* engine = startEngine(false, 0, stateOf(argv[3]), logs, observer);
    if (engine == nullptr) return 1;
    std::shared_ptr<Controller> controller = engine->createController();
    const double cpuStart = processorSeconds();
    const double start = now();
    std::string fileName;
    const int result = mode == "get" ? controller->getDeviceFile(address, "k", "v", path, fileName)
                                     : controller->sendDeviceFile(address, "k", "v", path, FILE_TYPE{});
    const double seconds = now() - start;
    std::printf("%.6f %.6f\n", seconds, processorSeconds() - cpuStart);
    std::fflush(stdout);
    controller.reset();
    stopEngine(engine);
    return result == 0 ? 0 : 1;
}

}  // namespace

int runParty(int argc, char** argv) {
    const struct {
        const char* name;
        int arguments;
        int (*run)(char** argv);
    } parties[] = {{"identity", 1, identityParty},
                   {"engine", 4, engineParty},
                   {"ring", 4, ringParty},
                   {"controller", 4, controllerParty}};
    if (argc < 1) return 2;
    for (const auto& party : parties)
        if (std::strcmp(argv[0], party.name) == 0) {
            if (argc - 1 != party.arguments) break;
            return party.run(argv + 1);
        }
    std::fprintf(stderr, "secure_bench: unknown party or wrong arguments: %s\n", argv[0]);
    return 2;
}

}  // namespace securebench
