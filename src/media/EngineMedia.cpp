// The engine's factories of RTSP servers and clients.
#include "engine/EngineImpl.h"
#include "engine/Log.h"
#include "media/RtspClientImpl.h"
#include "media/RtspServerImpl.h"

namespace Oblinor {

std::shared_ptr<RtspServer> EngineImpl::createRtspServer() {
    if (!initialized) return nullptr;
    const std::string name =
        configuration.networkInterfaceNames.empty() ? std::string() : configuration.networkInterfaceNames.front();
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "createRtspServer");
    return std::make_shared<RtspServerImpl>(name, rtspTls());
}

std::shared_ptr<RtspClient> EngineImpl::createRtspClient() {
    if (!initialized) return nullptr;
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "createRtspClient");
    return std::make_shared<RtspClientImpl>(std::weak_ptr<TaskQueue>(taskQueue), rtspTls());
}

}  // namespace Oblinor
