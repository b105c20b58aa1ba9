// A control peer in a process of its own, for the load and fault tests: a
// process can be measured (RSS, open descriptors) and killed.
//
//   control_peer serve DIR      an engine whose control server serves DIR/<value>
//                               and stores uploads in DIR/in; prints "PORT n",
//                               then "STATUS name code" per received file;
//                               runs until its standard input closes.
//   control_peer upload ADDRESS FILE
//   control_peer download ADDRESS NAME DIR
//                               one Controller operation; prints "RESULT r".
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "LoopbackSockets.h"
#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"
#include "Observers.h"

using namespace Oblinor;

namespace {

// say() takes this lock because STATUS lines come from observer callbacks on other threads while
// the main thread prints or waits on standard input; without it two lines could mix.
std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    // std::endl flushes, so a parent process reading through a pipe sees "PORT n" at once instead
    // of when a buffer fills.
    std::cout << line << std::endl;
}

// "a/b.txt" gives "b.txt", a name without a slash comes back whole, and "a/" gives an empty
// string.
std::string lastComponent(const std::string& name) {
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Answers every request with 0 and the record defaults; files come from and go to `dir`.
class PeerObserver : public testsupport::AcceptingControllerObserver {
public:
    explicit PeerObserver(std::string dir) : dir(std::move(dir)) {}
    int onGetDeviceConfiguration(const std::string&, DeviceConfiguration& c) override {
        c.type = "peer";
        return 0;
    }
    int onGetDeviceFile(const std::string&, const std::string&, const std::string& value, std::string& path,
                        FILE_TYPE&) override {
        // Directories in the requested value are dropped: "sub/a.bin" is served from DIR/a.bin.
        path = dir + "/" + lastComponent(value);
        return 0;
    }
    int onReceiveDeviceFile(const std::string&, const std::string&, const std::string&, const std::string&,
                            const int&, std::string& directory) override {
        directory = dir + "/in";
        return 0;
    }
    int onReceiveDeviceFileStatus(const std::string& name, int status) override {
        say("STATUS " + name + " " + std::to_string(status));
        return 0;
    }
    int onCustomerString(const std::string&, const std::string& data, std::string& reply) override {
        reply = data;
        return 0;
    }

private:
    std::string dir;
};

int serve(const std::string& dir) {
    Engine* engine = Engine::instance();
    PeerObserver observer(dir);
    engine->addControllerObserver(&observer);
    int port = -1;
    // Another process may take the port between freePort() and the bind, so a candidate that does
    // not listen within 5 seconds is released and a new one is tried, five times at most.
    // Listening is the sole proof of success here, because the return value of initialize() is not
    // looked at.
    for (int attempt = 0; attempt < 5 && port < 0; ++attempt) {
        const int candidate = testsupport::freePort();
        EngineConfiguration configuration;
        configuration.enableBeingControlled = true;
        configuration.enableBeingSearched = false;
        configuration.enableSearch = false;
        configuration.networkInterfaceNames = {"lo"};
        configuration.controlPort = candidate;
        configuration.log.logOut = false;
        configuration.log.level = LOG_LEVEL_ERROR;
        configuration.info.name = "control-peer-" + std::to_string(::getpid());
        engine->initialize(configuration);
        if (testsupport::waitUntilListening(candidate, std::chrono::seconds(5))) {
            port = candidate;
        } else {
            engine->release();
        }
    }
    if (port < 0) return 1;
    say("PORT " + std::to_string(port));
    std::string line;
    // The lines themselves are thrown away; the loop only waits for end of input, so this process
    // also ends when the parent dies and its end of the pipe closes.
    while (std::getline(std::cin, line)) {
    }
    // The engine is stopped first and the pointer to the observer withdrawn next, both before the
    // local `observer` is destroyed on return.
    engine->release();
    engine->addControllerObserver(nullptr);
    return 0;
}

// Runs with the control server and both search switches off. The exit code is 1 without a
// controller, 2 for a mode and argument count that do not match, and 0 once an operation has run,
// even one that failed: the caller must read RESULT.
int controllerOperation(int argc, char** argv) {
    Engine* engine = Engine::instance();
    EngineConfiguration configuration;
    configuration.enableBeingControlled = false;
    configuration.enableBeingSearched = false;
    configuration.enableSearch = false;
    configuration.networkInterfaceNames = {"lo"};
    configuration.log.logOut = false;
    configuration.log.level = LOG_LEVEL_ERROR;
    engine->initialize(configuration);
    std::shared_ptr<Controller> controller = engine->createController();
    if (!controller) return 1;
    const std::string mode = argv[1];
    int result = -1;
    if (mode == "upload" && argc == 4) {
        // BEGIN is printed just before the blocking call, so a watching process knows when the
        // transfer may be measured or interrupted.
        say("BEGIN");
        result = controller->sendDeviceFile(argv[2], "name", lastComponent(argv[3]), argv[3], FILE_TYPE{});
    } else if (mode == "download" && argc == 5) {
        say("BEGIN");
        std::string name;
        result = controller->getDeviceFile(argv[2], "name", argv[3], argv[4], name);
    } else {
        return 2;
    }
    say("RESULT " + std::to_string(result));
    // The controller is dropped while the engine that created it is still initialized.
    controller.reset();
    engine->release();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "serve") return serve(argv[2]);
    // The mode is checked inside controllerOperation(); three arguments without "serve", such as
    // "upload ADDRESS", fall through to the usage text.
    if (argc >= 4) return controllerOperation(argc, argv);
    std::cerr << "usage: control_peer serve DIR | upload ADDRESS FILE | download ADDRESS NAME DIR\n";
    return 2;
}
