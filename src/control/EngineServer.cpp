// The engine's control server: its thread, its routes, and the controllers
// the engine hands out.
#include "engine/EngineImpl.h"
#include "engine/Log.h"

namespace Oblinor {

void EngineImpl::startControlServer(int /*port*/) {}

void EngineImpl::stopControlServer() {}

void EngineImpl::run(int /*port*/) {}
void EngineImpl::handleGet() {}
void EngineImpl::handlePut() {}
void EngineImpl::handlePost() {}
void EngineImpl::handleDelete() {}

std::shared_ptr<Controller> EngineImpl::createController() {
    if (!initialized) return nullptr;
    return nullptr;
}

}  // namespace Oblinor
