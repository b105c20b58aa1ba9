// The engine's control server: its thread, the registration of its routes on
// cpp-httplib, and the controllers the engine hands out.
//
// run() occupies serverThread; the routes run on the library's worker pool and
// read controllerObserver once per request.
#include <chrono>
#include <future>

#include <httplib.h>

#include "Quarnel/Logger.h"
#include "control/ControlHttpServer.h"
#include "control/ControllerImpl.h"
#include "control/HttpAdapter.h"
#include "control/Routes.h"
#include "engine/EngineImpl.h"
#include "engine/Log.h"

namespace Oblinor {

namespace {

std::shared_ptr<const ControlHooks> engineHooks(EngineImpl* engine) {
    auto hooks = std::make_shared<ControlHooks>();
    hooks->setLogLevel = [engine](LOG_LEVEL level) { engine->setLogLevel(level); };
    hooks->setUdpSink = [](const std::string& host, unsigned short port) {
        Quarnel::ILogger::instance()->setUdpSink(host, port);
    };
    return hooks;
}

}  // namespace

void EngineImpl::startControlServer(int port) {
    server = std::make_shared<ControlHttpServer>();
    std::promise<void> finished;
    serverFinished = finished.get_future();
    serverThread = std::thread([this, port, finished = std::move(finished)]() mutable {
        run(port);
        finished.set_value();
    });
}

void EngineImpl::stopControlServer() {
    if (!server || !serverThread.joinable()) return;
    // stop() reaches only a server that is already listening, and must be
    // called once: wait until the listen loop runs or has ended.
    while (serverFinished.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
        if (server->is_running()) {
            server->stop();
            break;
        }
    }
    serverThread.join();
}

void EngineImpl::run(int port) {
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Init http server :", port);
    handleGet();
    handlePut();
    handlePost();
    handleDelete();
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Start http server :", port);
    listenForControl(*server, port);
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Stop http server :", port);
}

namespace {

// Registers every route of `method` in route order.
void registerRoutes(EngineImpl* engine, httplib::Server& server, wire::Method method) {
    const auto hooks = engineHooks(engine);
    for (const wire::Route& route : wire::kRoutes) {
        if (route.method != method) continue;
        const httplib::Server::Handler handler = [engine, hooks](const httplib::Request& request,
                                                                 httplib::Response& response) {
            serveHttpRequest(request, response, nullptr, engine->currentControllerObserver(), *hooks);
        };
        switch (method) {
        case wire::Method::Get: server.Get(route.path, handler); break;
        case wire::Method::Put: server.Put(route.path, handler); break;
        case wire::Method::Post:
            if (route.id == wire::RouteId::SendDeviceFile) {
                // The upload reads its body itself, piece by piece, into the file.
                server.Post(route.path, [engine, hooks](const httplib::Request& request, httplib::Response& response,
                                                        const httplib::ContentReader& reader) {
                    serveHttpRequest(request, response, &reader, engine->currentControllerObserver(), *hooks);
                });
            } else {
                server.Post(route.path, handler);
            }
            break;
        }
    }
}

}  // namespace

void EngineImpl::handleGet() { registerRoutes(this, *server, wire::Method::Get); }
void EngineImpl::handlePut() { registerRoutes(this, *server, wire::Method::Put); }
void EngineImpl::handlePost() { registerRoutes(this, *server, wire::Method::Post); }
// No route takes DELETE: the library answers 404.
void EngineImpl::handleDelete() {}

std::shared_ptr<Controller> EngineImpl::createController() {
    if (!initialized) return nullptr;
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "createController");
    return std::make_shared<ControllerImpl>();
}

}  // namespace Oblinor
