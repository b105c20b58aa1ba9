// RtspServer over the companion library's RTSP server session: converts the
// stream records, passes every call and frame through, and forwards the
// session's events (on the session's thread) to the observer with this server
// as first argument, through `gate`, which makes addObserver() wait for the
// event in flight (see RtspServer.h). No thread or buffering of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Oblinor/RtspServer.h"
#include "Quarnel/Session.h"
#include "engine/ObserverGate.h"

namespace Oblinor {

class RtspServerImpl final : public RtspServer, public Quarnel::IRtspServerSessionObserver {
public:
    // With `tls` the server serves rtsps:// only, under that identity.
    explicit RtspServerImpl(const std::string& networkInterfaceName,
                            std::optional<Quarnel::TlsIdentity> tls = std::nullopt);
    ~RtspServerImpl() override;

    int start(const std::string& sessionName, const int& port, const bool& audioEnable,
              const AudioStreamConfiguration& audioConfig, const bool& videoEnable,
              const VideoStreamConfiguration& videoConfig) override;
    int stop() override;
    int getUrl(std::string& url) override;
    int pushVideoFrame(const uint8_t* data, const int& size, uint64_t timestamp) override;
    int pushAudioFrame(const uint8_t* data, const int& size, uint64_t timestamp) override;
    int addObserver(RtspServerObserver* observer) override;

    void onStartVideoStream() override;
    void onStopVideoStream() override;
    void onStartAudioStream() override;
    void onStopAudioStream() override;
    void onVideoKeyframeRequest() override;
    void onVideoBitrateChange(const int& bitrate) override;

private:
    // Declared before the session, which may still report while it ends.
    ObserverGate<RtspServerObserver> gate;
    std::shared_ptr<Quarnel::IRtspServerSession> session;
    std::string networkInterfaceName;
    std::optional<Quarnel::TlsIdentity> tls;
};

}  // namespace Oblinor
