// The engine's factories of RTSP servers and clients.
#include "engine/EngineImpl.h"
#include "engine/Log.h"
#include "media/RtspClientImpl.h"
#include "media/RtspServerImpl.h"

namespace Oblinor {

// Creates RTSP servers and clients for an initialized engine and gives each its own copy of the
// TLS identity, or none when the secure mode is off.
std::optional<Quarnel::TlsIdentity> EngineImpl::rtspTls() const {
    if (!secure) return std::nullopt;
    Quarnel::TlsIdentity tls;
    tls.certificatePem = secure->identity().certificatePem;
    tls.privateKeyPem = secure->identity().privateKeyPem;
    // Holds the secure mode, not the engine: a session may outlive release.
    tls.trustPeer = [mode = secure](const std::string& fingerprint) { return mode->trust().trusts(fingerprint); };
    return tls;
}

std::shared_ptr<RtspServer> EngineImpl::createRtspServer() {
    if (!initialized) return nullptr;
    // front() on an empty list is undefined, hence the empty name. Only the first entry is used:
    // of "wlan0" and "eth0", the server gets "wlan0".
    const std::string name =
        configuration.networkInterfaceNames.empty() ? std::string() : configuration.networkInterfaceNames.front();
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "createRtspServer");
    return std::make_shared<RtspServerImpl>(name, rtspTls());
}

std::shared_ptr<RtspClient> EngineImpl::createRtspClient() {
    if (!initialized) return nullptr;
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "createRtspClient");
    // A weak reference, so that a client which outlives the engine does not keep its task queue
    // alive.
    return std::make_shared<RtspClientImpl>(std::weak_ptr<TaskQueue>(taskQueue), rtspTls());
}

}  // namespace Oblinor
