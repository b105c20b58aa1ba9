// RtspClient over the companion library's RTSP client session. Descriptions
// and frames go to the observer at once, on the session's streaming threads;
// onConnected and onConnectError are posted to the engine's task queue and
// reach the observer there, 10 ms later. A posted task holds only a weak
// reference to the client and reads the observer when it runs, so a client
// destroyed, an observer removed or a stop() in between delivers nothing.
// Every call to the observer goes through `gate`, which makes addObserver()
// and stop() wait for the calls in flight (see RtspClient.h). Create it in a
// shared_ptr (the engine does): without one, connection events are dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Oblinor/RtspClient.h"
#include "Quarnel/Session.h"
#include "engine/TaskQueue.h"
#include "engine/ObserverGate.h"

namespace Oblinor {

class RtspClientImpl final : public RtspClient,
                             public Quarnel::IRtspClientSessionObserver,
                             public std::enable_shared_from_this<RtspClientImpl> {
public:
    // With `tls` the client takes rtsps:// URLs only, under that identity.
    explicit RtspClientImpl(std::weak_ptr<TaskQueue> taskQueue,
                            std::optional<Quarnel::TlsIdentity> tls = std::nullopt);
    ~RtspClientImpl() override;

    int start(const std::string& url, bool flag) override;
    int stop() override;
    int getState() override;
    int addObserver(RtspClientObserver* observer) override;

    void onVideoStreamConfig(const Quarnel::VideoStreamConfiguration& configuration) override;
    void onVideoFrame(const uint8_t* data, const unsigned int& size, const bool& keyFrame,
                      uint64_t timestamp) override;
    void onAudioStreamConfig(const Quarnel::AudioStreamConfiguration& configuration) override;
    void onAudioFrame(const uint8_t* data, const unsigned int& size, uint64_t timestamp) override;
    void onConnectError(const std::string& error) override;
    void onConnected() override;

private:
    // Posts `deliver` to run on the task queue 10 ms from its start there.
    template <typename Deliver>
    void postConnectionEvent(Deliver deliver);

    // Declared before the session, which may still report while it ends.
    ObserverGate<RtspClientObserver> gate;
    std::shared_ptr<Quarnel::IRtspClientSession> session;
    std::weak_ptr<TaskQueue> taskQueue;
    std::optional<Quarnel::TlsIdentity> tls;
};

}  // namespace Oblinor
