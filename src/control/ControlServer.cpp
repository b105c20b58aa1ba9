#include "control/ControlServer.h"

#include <chrono>
#include <utility>

#include <httplib.h>

#include "control/ControlHttpServer.h"
#include "control/HttpAdapter.h"
#include "control/PairingRoutes.h"
#include "control/Routes.h"
#include "engine/Log.h"

namespace Oblinor {

namespace {

// Registers every route of `method` in route order. Each request reads the
// observer once and holds that read until it is answered.
void registerRoutes(httplib::Server& server, wire::Method method, ObserverGate<ControllerObserver>* observer,
                    const std::shared_ptr<const ControlHooks>& hooks) {
    for (const wire::Route& route : wire::kRoutes) {
        if (route.method != method) continue;
        const httplib::Server::Handler handler = [observer, hooks](const httplib::Request& request,
                                                                   httplib::Response& response) {
            ObserverGate<ControllerObserver>::Call call(*observer);
            serveHttpRequest(request, response, nullptr, call.get(), *hooks);
        };
        switch (method) {
        case wire::Method::Get: server.Get(route.path, handler); break;
        case wire::Method::Put: server.Put(route.path, handler); break;
        case wire::Method::Post:
            if (route.id == wire::RouteId::SendDeviceFile) {
                // The upload reads its body itself, piece by piece, into the file.
                server.Post(route.path, [observer, hooks](const httplib::Request& request,
                                                          httplib::Response& response,
                                                          const httplib::ContentReader& reader) {
                    ObserverGate<ControllerObserver>::Call call(*observer);
                    serveHttpRequest(request, response, &reader, call.get(), *hooks);
                });
            } else {
                server.Post(route.path, handler);
            }
            break;
        }
    }
}

}  // namespace

ControlServer::ControlServer(ObserverGate<ControllerObserver>& observer, ControlHooks hooks)
    : observer(observer), hooks(std::make_shared<const ControlHooks>(std::move(hooks))) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::start(int port, std::shared_ptr<SecureMode> secureMode) {
    secure = std::move(secureMode);
    server = std::make_shared<ControlHttpServer>(secure);
    std::promise<void> done;
    finished = done.get_future();
    thread = std::thread([this, port, done = std::move(done)]() mutable {
        run(port);
        done.set_value();
    });
}

void ControlServer::stop() {
    if (!server || !thread.joinable()) return;
    // stop() reaches only a server that is already listening, and must be
    // called once: wait until the listen loop runs or has ended.
    while (finished.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
        if (server->is_running()) {
            server->stop();
            break;
        }
    }
    thread.join();
    // The identity and trusted peers go with the engine's release.
    server.reset();
    secure.reset();
}

void ControlServer::run(int port) {
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Init http server :", port);
    handleGet();
    handlePut();
    handlePost();
    handleDelete();
    if (secure) registerPairingRoutes(*server, secure);
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Start http server :", port);
    listenForControl(*server, port);
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Stop http server :", port);
}

void ControlServer::handleGet() { registerRoutes(*server, wire::Method::Get, &observer, hooks); }
void ControlServer::handlePut() { registerRoutes(*server, wire::Method::Put, &observer, hooks); }
void ControlServer::handlePost() { registerRoutes(*server, wire::Method::Post, &observer, hooks); }
// No route takes DELETE: the library answers 404.
void ControlServer::handleDelete() {}

}  // namespace Oblinor
