// Parties, one per process:
//   engine PORT SERVED INBOX     our engine's control server (library alone) until SIGTERM
//   bare PORT SERVED INBOX       a bare cpp-httplib server with the same routes until SIGTERM
//   controller get|send ADDRESS PATH
//                                one getDeviceFile into directory PATH or one sendDeviceFile of
//                                file PATH; prints "SECONDS RSS_GROWTH_KIB" of the call alone
//   ring ADDRESS BARE_PORT N     N setRing round trips, each paired with a bare cpp-httplib PUT;
//                                prints "OURS_US BARE_US" per pair
//   raw-recv LISTEN_FD FILE      accepts one connection and copies it to FILE, 1 MiB blocks
//   raw-send PORT FILE           copies FILE to 127.0.0.1:PORT, 1 MiB blocks
#include "Parties.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchObserver.h"
#include "BenchSupport.h"
#include "LoopbackSockets.h"
#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"
#include "Observers.h"

using namespace Oblinor;

namespace bench {

namespace {

// Buffer size shared by the bare server and the raw copy: 1 << 20 is 1048576 bytes. Keeping it the
// same for both anchors keeps their figures comparable.
constexpr size_t kBlock = 1 << 20;

// Blocks SIGTERM and SIGINT in every thread created after it, so that
// waitForStop() receives them.
void blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A new thread inherits the mask of the thread that creates it, so both server parties call
    // this before they create a server. A thread with SIGTERM unblocked could take the signal,
    // whose default action ends the process before the shutdown code runs.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Sleeps until SIGTERM or SIGINT is pending and consumes it without a handler, so the caller goes
// on with ordinary shutdown code. Both signals must already be blocked, because sigwait() is
// undefined for unblocked ones.
void waitForStop() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int signal = 0;
    sigwait(&set, &signal);
}

// Starts the engine singleton; `control` runs its control server on `port`.
Engine* startEngine(bool control, int port, testsupport::QuietEngineObserver& logs, BenchObserver& observer) {
    Engine* engine = Engine::instance();
    // Both observers are registered before initialize(), so they are in place while the engine
    // starts. They are passed by address, so the caller's objects have to live until stopEngine()
    // has returned.
    engine->addObserver(&logs);
    engine->addControllerObserver(&observer);
    EngineConfiguration configuration;
    // The client parties pass false and port 0, so all three of these switches are off for them.
    configuration.enableBeingControlled = control;
    configuration.enableBeingSearched = false;
    configuration.enableSearch = false;
    configuration.networkInterfaceNames = {"lo"};
    configuration.controlPort = port;
    configuration.log.logOut = true;
    configuration.log.level = LOG_LEVEL_ERROR;
    // The process id tells parties that run side by side apart.
    configuration.info.name = "control-bench-" + std::to_string(::getpid());
    engine->initialize(configuration);
    return engine;
}

// Counterpart of startEngine(), called while the caller's observers are still in scope. The log
// observer is replaced only after release(), so it stays registered while the engine shuts down.
void stopEngine(Engine* engine) {
    engine->addControllerObserver(nullptr);
    engine->release();
    engine->addObserver(nullptr);
}

// argv begins after the party's name, and runParty() has checked the count, so the three indexes
// are valid. Signals are blocked before startEngine() so that threads it creates inherit the mask.
int engineParty(char** argv) {
    blockStopSignals();
    testsupport::QuietEngineObserver logs;
    BenchObserver observer;
    observer.servedPath = argv[1];
    observer.receiveDirectory = argv[2];
    Engine* engine = startEngine(true, std::atoi(argv[0]), logs, observer);
    waitForStop();
    stopEngine(engine);
    return 0;
}

// The same routes on cpp-httplib with its defaults: the file is served from
// one descriptor in 1 MiB pieces and stored in 1 MiB writes.
int bareParty(char** argv) {
    blockStopSignals();
    const int port = std::atoi(argv[0]);
    const std::string served = argv[1];
    const std::string inbox = argv[2];
    httplib::Server server;
    // cpp-httplib parses a url-encoded form body into the request's parameters, so the benchmark's
    // body "ring=1" gets 200 and a PUT without that field gets 400.
    server.Put("/v1/device", [](const httplib::Request& request, httplib::Response& response) {
        response.status = request.has_param("ring") ? 200 : 400;
    });
    // The handlers capture `served` and `inbox` by reference, which holds because the listening
    // thread is joined before this function returns.
    server.Get("/v1/device/file", [&](const httplib::Request&, httplib::Response& response) {
        const int fd = ::open(served.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            response.status = 404;
            return;
        }
        // Seeking to the end yields the size. It also moves the descriptor's offset, which does
        // not matter because pread() below takes an explicit one.
        const off_t size = ::lseek(fd, 0, SEEK_END);
        // The provider runs after this handler has returned and is stored as a copyable function
        // object, hence shared ownership. One buffer serves all pieces of a response.
        auto buffer = std::make_shared<std::vector<char>>(kBlock);
        response.set_content_provider(
            static_cast<size_t>(size), "application/octet-stream",
            [fd, buffer](size_t offset, size_t length, httplib::DataSink& sink) {
                // Reads the smaller of what is left and one block: 2621440 bytes go out as
                // 1048576, 1048576 and 524288. A short read is fine, since the server calls again
                // with the offset advanced by what was written.
                ssize_t got = ::pread(fd, buffer->data(), std::min(length, buffer->size()),
                                      static_cast<off_t>(offset));
                // The length has already been announced to the client, so an error or an early end
                // of the file can only abort the response.
                if (got <= 0) return false;
                return sink.write(buffer->data(), static_cast<size_t>(got));
            },
            [fd](bool) { ::close(fd); });
    });
    server.Post("/v1/device/file", [&](const httplib::Request&, httplib::Response& response,
                                       const httplib::ContentReader& reader) {
        const std::string path = inbox + "/bare.bin";
        FILE* out = std::fopen(path.c_str(), "wbe");
        if (out == nullptr) {
            response.status = 500;
            return;
        }
        std::vector<char> buffer(kBlock);
        // setvbuf() keeps just the address, so `buffer` has to outlive the stream; fclose() below
        // runs before it is destroyed. The reader delivers pieces as they arrive, and stdio
        // gathers them into larger writes.
        std::setvbuf(out, buffer.data(), _IOFBF, buffer.size());
        bool ok = reader([&](const char* data, size_t length) { return std::fwrite(data, 1, length, out) == length; });
        // fclose() stands first so that it runs even when the reader failed. It flushes the last
        // partial block, so a disk that fills up at that point also gives 500.
        ok = std::fclose(out) == 0 && ok;
        response.status = ok ? 200 : 500;
    });
    // Binding happens before the thread starts, so a port that cannot be bound ends the party with
    // exit code 1. Accepting then runs on its own thread while this one waits for the signal.
    if (!server.bind_to_port("127.0.0.1", port)) return 1;
    std::thread listening([&] { server.listen_after_bind(); });
    waitForStop();
    // stop() makes listen_after_bind() return; without it the join would not end.
    server.stop();
    listening.join();
    return 0;
}

int controllerParty(char** argv) {
    const std::string mode = argv[0];
    const std::string address = argv[1];
    const std::string path = argv[2];
    testsupport::QuietEngineObserver logs;
    BenchObserver observer;
    Engine* engine = startEngine(false, 0, logs, observer);
    std::shared_ptr<Controller> controller = engine->createController();
    // The base is read once engine and controller exist, and the peak is reset just before the
    // call, so the growth covers the call alone: 20000 KiB before and a peak of 21500 KiB print as
    // 1500.
    const long before = procStatus(::getpid(), "VmRSS");
    resetPeakRss(::getpid());
    const double start = now();
    std::string fileName;
    // Any mode other than "get" sends. For "get" `path` is the directory that receives the file,
    // for a send it is the file itself.
    const int result = mode == "get" ? controller->getDeviceFile(address, "k", "v", path, fileName)
                                     : controller->sendDeviceFile(address, "k", "v", path, FILE_TYPE{});
    const double seconds = now() - start;
    const long peak = procStatus(::getpid(), "VmHWM");
    // The measure() step of control_bench.cpp parses this line with "%lf %ld", so the two formats
    // have to change together.
    std::printf("%.6f %ld\n", seconds, peak - before);
    std::fflush(stdout);
    // The controller was created by this engine, so it is let go before the engine is released.
    controller.reset();
    stopEngine(engine);
    return result == 0 ? 0 : 1;
}

int ringParty(char** argv) {
    const std::string address = argv[0];
    const int barePort = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    testsupport::QuietEngineObserver logs;
    BenchObserver observer;
    Engine* engine = startEngine(false, 0, logs, observer);
    std::shared_ptr<Controller> controller = engine->createController();
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        // The two halves of a pair run back to back, so a disturbance of the machine tends to hit
        // both and largely cancels in their ratio.
        double start = now();
        if (controller->setRing(address, true) != 0) ++failures;
        const double ours = (now() - start) * 1e6;
        start = now();
        {
            // The client is created and destroyed inside the timed block, so connecting and
            // closing count as part of the bare round trip.
            httplib::Client client("127.0.0.1", barePort);
            client.set_connection_timeout(5, 0);
            auto result = client.Put("/v1/device", httplib::Params{{"ring", "1"}});
            // A request without a response tests false and has no status to read, hence the order.
            // A failed request still prints its time, but it makes the exit code 1, which
            // roundTrips() reports.
            if (!result || result->status != 200) ++failures;
        }
        const double bare = (now() - start) * 1e6;
        std::printf("%.1f %.1f\n", ours, bare);
    }
    std::fflush(stdout);
    controller.reset();
    stopEngine(engine);
    return failures == 0 ? 0 : 1;
}

// write() may take only part of the data, so this advances by what was taken: of 1048576 bytes, a
// write of 400000 leaves 648576 for the next turn. A signal merely repeats the call, and size 0
// succeeds without one.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Copies `from` to `to` in 1 MiB blocks until the end of `from`.
bool copy(int from, int to) {
    std::vector<char> buffer(kBlock);
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        // Zero bytes mean the end of the file or, on a socket, that the peer has closed its side.
        // The caller keeps ownership of both descriptors.
        if (got == 0) return true;
        if (!writeAll(to, buffer.data(), static_cast<size_t>(got))) return false;
    }
}

int rawReceiveParty(char** argv) {
    // The number names a listening socket that rawCopy() opened and this process inherited, so it
    // is valid only when the parent starts this party.
    const int listening = std::atoi(argv[0]);
    const int connection = ::accept(listening, nullptr, nullptr);
    const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (connection < 0 || out < 0) return 1;
    const bool ok = copy(connection, out);
    // close() stands first so that it runs whatever copy() returned, and an error it reports
    // counts as a failed copy.
    return ::close(out) == 0 && ok ? 0 : 1;
}

int rawSendParty(char** argv) {
    const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    const int sock = testsupport::connectTo(std::atoi(argv[0]));
    if (in < 0 || sock < 0) return 1;
    // The stream carries no length: the receiver's copy() ends when the close below makes its
    // read() return 0.
    const bool ok = copy(in, sock);
    ::close(sock);
    return ok ? 0 : 1;
}

}  // namespace

// Finds the party by name and hands it the arguments after the name, so the party functions can
// index argv unchecked. For "raw-send PORT FILE" argc is 3, and 3 - 1 matches the 2 in the table.
// A wrong count leaves the loop and ends like an unknown name, with the message and exit code 2.
int runParty(int argc, char** argv) {
    struct Party {
        const char* name;
        int arguments;
        int (*run)(char**);
    } parties[] = {{"engine", 3, engineParty},       {"bare", 3, bareParty},        {"controller", 3, controllerParty},
                   {"ring", 3, ringParty},           {"raw-recv", 2, rawReceiveParty}, {"raw-send", 2, rawSendParty}};
    // Covers `--party` with nothing after it, before argv[0] is read.
    if (argc < 1) return 2;
    for (const auto& party : parties)
        if (std::strcmp(argv[0], party.name) == 0) {
            if (argc - 1 != party.arguments) break;
            return party.run(argv + 1);
        }
    std::fprintf(stderr, "control_bench: unknown party or wrong arguments: %s\n", argv[0]);
    return 2;
}

}  // namespace bench
