// The engine's side of the control server: what the routes may change in the
// engine, the forwarders to ControlServer, and the controllers it hands out.
#include "Quarnel/Logger.h"
#include "control/ControllerImpl.h"
#include "engine/EngineImpl.h"
#include "engine/Log.h"

namespace Oblinor {

ControlHooks EngineImpl::controlHooks() {
    ControlHooks hooks;
    hooks.setLogLevel = [this](LOG_LEVEL level) { setLogLevel(level); };
    hooks.setUdpSink = [](const std::string& host, unsigned short port) {
        Quarnel::ILogger::instance()->setUdpSink(host, port);
    };
    return hooks;
}

void EngineImpl::run(int port) { controlServer.run(port); }
void EngineImpl::handleGet() { controlServer.handleGet(); }
void EngineImpl::handlePut() { controlServer.handlePut(); }
void EngineImpl::handlePost() { controlServer.handlePost(); }
void EngineImpl::handleDelete() { controlServer.handleDelete(); }

std::shared_ptr<Controller> EngineImpl::createController() {
    if (!initialized) return nullptr;
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "createController");
    return std::make_shared<ControllerImpl>(secure);
}

}  // namespace Oblinor
