// A host program that ends without Engine::release: its observers are
// function-local statics made after Engine::instance(), so the runtime destroys
// them before the engine. Any call into one of them after its destructor
// reports itself and ends the process with status 3.
//
//   engine_exit_host logout       logOut set, no control server
//   engine_exit_host controlled   logOut set and a control server running
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "LoopbackSockets.h"
#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"

using namespace Oblinor;

namespace {

std::atomic<bool> observersGone{false};

void calledAfterDestruction(const char* what) {
    std::fprintf(stderr, "%s called after its observer was destroyed\n", what);
    std::fflush(stderr);
    _exit(3);
}

class ExitObserver : public EngineObserver {
public:
    ~ExitObserver() override { observersGone.store(true); }
    void onDeviceAdd(const Device&) override {
        if (observersGone.load()) calledAfterDestruction("onDeviceAdd");
    }
    void onDeviceRemove(const Device&) override {
        if (observersGone.load()) calledAfterDestruction("onDeviceRemove");
    }
    // Lines arrive on the threads that write them, several at once.
    void onLog(const std::string& line) override {
        if (observersGone.load()) calledAfterDestruction("onLog");
        std::lock_guard<std::mutex> lock(lastMutex);
        last = line;
    }

private:
    std::mutex lastMutex;  // guards `last`
    std::string last;
};

}  // namespace

int main(int argc, char** argv) {
    const bool controlled = argc > 1 && std::strcmp(argv[1], "controlled") == 0;
    Engine* engine = Engine::instance();
    static ExitObserver observer;
    engine->addObserver(&observer);

    EngineConfiguration configuration;
    configuration.enableBeingControlled = controlled;
    configuration.enableBeingSearched = false;
    configuration.enableSearch = false;
    configuration.networkInterfaceNames = {"lo"};
    configuration.controlPort = testsupport::freePort();
    configuration.log.logOut = true;
    configuration.info.name = "exit-host-" + std::to_string(::getpid());
    engine->initialize(configuration);

    if (controlled && !testsupport::waitUntilListening(configuration.controlPort, std::chrono::seconds(5))) {
        std::fprintf(stderr, "the control server did not come up\n");
        return 2;
    }
    return 0;  // no release: the statics above go first, then the engine
}
