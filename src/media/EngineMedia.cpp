// The engine's factories of RTSP servers and clients.
#include "engine/EngineImpl.h"
#include "engine/Log.h"

namespace Oblinor {

std::shared_ptr<RtspServer> EngineImpl::createRtspServer() {
    if (!initialized) return nullptr;
    return nullptr;
}

std::shared_ptr<RtspClient> EngineImpl::createRtspClient() {
    if (!initialized) return nullptr;
    return nullptr;
}

}  // namespace Oblinor
