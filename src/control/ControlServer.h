// The engine's control server: a ControlHttpServer that listens for the
// control routes on a thread of its own, from start() until stop().
//
// Threads: start() and stop() run on the thread of the engine's initialize and
// release (one at a time, so the members need no lock); run() is the body of
// `thread` (registers the routes, then listens until stopped); the routes run
// on the server's worker threads, several at once. Each request holds one
// ObserverGate::Call for its whole length, so that replacing the observer
// waits for the requests using the old one. stop() returns once every request
// in progress is answered and every worker has ended.
#pragma once

#include <future>
#include <memory>
#include <thread>

#include "Oblinor/Controller.h"
#include "control/ControlService.h"
#include "engine/ObserverGate.h"

namespace Oblinor {

class ControlHttpServer;
class SecureMode;

class ControlServer {
public:
    // `observer` must outlive the server.
    ControlServer(ObserverGate<ControllerObserver>& observer, ControlHooks hooks);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Starts `thread` running run(port); with `secure`, in secure mode (TLS,
    // trusted peers only, the pairing routes).
    void start(int port, std::shared_ptr<SecureMode> secure = nullptr);
    // Stops listening, waits for the requests in progress and joins `thread`;
    // does nothing when not started.
    void stop();
    // True from start() until stop() has joined the thread.
    bool started() const { return thread.joinable(); }

    // The body of `thread`: logs, registers the routes of each method (and
    // in secure mode the pairing routes), listens
    // on "0.0.0.0":port until stop(), logs again.
    void run(int port);
    void handleGet();
    void handlePut();
    void handlePost();
    void handleDelete();

private:
    ObserverGate<ControllerObserver>& observer;
    const std::shared_ptr<const ControlHooks> hooks;
    std::shared_ptr<ControlHttpServer> server;  // made by start(), for run() and stop()
    std::shared_ptr<SecureMode> secure;         // set by start(); null in plain mode
    std::thread thread;
    std::future<void> finished;  // ready once run() has returned
};

}  // namespace Oblinor
