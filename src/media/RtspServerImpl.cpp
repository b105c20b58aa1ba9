// RtspServer over the companion library's server session.
#include "media/RtspServerImpl.h"

#include <utility>

namespace Oblinor {

// Passes a server's commands and frames to a streaming session and the session's events back to
// one observer. start() registers this object with the session, translates the settings into the
// library's types and starts it; the pushes then hand their buffers straight through without a
// copy made here. Each event runs through the gate on the thread that raised it, with nothing
// queued, so addObserver() can wait for the running calls and then let the old observer go.
RtspServerImpl::RtspServerImpl(const std::string& name, std::optional<Quarnel::TlsIdentity> identity)
    : session(Quarnel::ISession::createRtspServerSession()), networkInterfaceName(name), tls(std::move(identity)) {}

// The session goes first, while this object is whole: an event that is being
// delivered right now still finds it intact, and none comes later. When this
// held the last reference the session stops itself (after the event, when
// the server is released inside one of its own events).
RtspServerImpl::~RtspServerImpl() {
    // Both steps are needed: reset() drops only this reference, and a session that is still held
    // elsewhere must no longer have this object as its observer.
    session->addObserver(nullptr);
    session.reset();
}

int RtspServerImpl::start(const std::string& sessionName, const int& port, const bool& audioEnable,
                          const AudioStreamConfiguration& audioConfig, const bool& videoEnable,
                          const VideoStreamConfiguration& videoConfig) {
    // Registered before the start, so that an event raised while the session starts already
    // reaches the gate.
    session->addObserver(this);
    Quarnel::RtspServerSessionConfiguration configuration;
    configuration.sessionName = sessionName;
    configuration.port = port;
    configuration.audioEnable = audioEnable;
    configuration.videoEnable = videoEnable;
    configuration.networkInterfaceName = networkInterfaceName;
    // The values go by position and several are plain numbers, so a swapped pair could compile
    // unnoticed; keep the order of the library's constructor. Both configurations are filled in
    // even for a disabled stream, and the enable flags travel beside them.
    Quarnel::AudioStreamConfiguration audio(audioConfig.bigEndian, audioConfig.sampleRate, audioConfig.channel,
                                            audioConfig.depth, audioConfig.codec);
    configuration.audioConfig = std::move(audio);
    Quarnel::VideoStreamConfiguration video(videoConfig.width, videoConfig.height, videoConfig.frameRate,
                                            videoConfig.kBitrate, videoConfig.codec);
    configuration.videoConfig = std::move(video);
    // Without an identity the field keeps its default.
    if (tls) configuration.tls = *tls;
    return session->start(configuration);
}

int RtspServerImpl::stop() { return session->stop(); }

int RtspServerImpl::getUrl(std::string& url) { return session->getUrl(url); }

int RtspServerImpl::pushVideoFrame(const uint8_t* data, const int& size, uint64_t timestamp) {
    return session->pushVideoFrame(data, size, timestamp);
}

int RtspServerImpl::pushAudioFrame(const uint8_t* data, const int& size, uint64_t timestamp) {
    return session->pushAudioFrame(data, size, timestamp);
}

int RtspServerImpl::addObserver(RtspServerObserver* value) {
    // Returns once no other thread is still inside the previous observer, so the caller may then
    // destroy that one. Called from within a callback, it does not wait for that callback. Null
    // removes the observer.
    gate.replace(value);
    return 0;
}

void RtspServerImpl::onStartVideoStream() {
    // Capturing by reference is enough, since deliver() runs the lambda before it returns. With no
    // observer set, the lambda is not run and the event is lost.
    gate.deliver([&](RtspServerObserver& target) { target.onStartVideoStream(this); });
}

void RtspServerImpl::onStopVideoStream() {
    gate.deliver([&](RtspServerObserver& target) { target.onStopVideoStream(this); });
}

void RtspServerImpl::onStartAudioStream() {
    gate.deliver([&](RtspServerObserver& target) { target.onStartAudioStream(this); });
}

void RtspServerImpl::onStopAudioStream() {
    gate.deliver([&](RtspServerObserver& target) { target.onStopAudioStream(this); });
}

void RtspServerImpl::onVideoKeyframeRequest() {
    gate.deliver([&](RtspServerObserver& target) { target.onVideoKeyframeRequest(this); });
}

void RtspServerImpl::onVideoBitrateChange(const int& bitrate) {
    gate.deliver([&](RtspServerObserver& target) { target.onVideoBitrateChange(this, bitrate); });
}

}  // namespace Oblinor
