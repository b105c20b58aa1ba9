// RtspClient over the companion library's client session.
#include "media/RtspClientImpl.h"

#include <chrono>
#include <thread>
#include <utility>

namespace Oblinor {

// Passes start and stop to a streaming session and the session's events back to one observer.
// Descriptions and frames go through the gate directly on the session's thread. Connection events
// go through postConnectionEvent, which tags them with the current run and delivers them later
// from the task queue. stop() ends that run, so a late event of one session run cannot appear in
// the next.
RtspClientImpl::RtspClientImpl(std::weak_ptr<TaskQueue> queue, std::optional<Quarnel::TlsIdentity> identity)
    : session(Quarnel::ISession::createRtspClientSession()), taskQueue(std::move(queue)), tls(std::move(identity)) {}

// Members go in reverse order: the identity, the queue reference, then the session (which
// stops itself when this held the last reference), then the gate.
RtspClientImpl::~RtspClientImpl() = default;

int RtspClientImpl::start(const std::string& url, bool flag) {
    // Registered before the session starts, so that events raised during the start find their
    // receiver.
    session->addObserver(this);
    Quarnel::RtspClientSessionConfiguration configuration;
    configuration.flag = flag;
    configuration.url = url;
    if (tls) configuration.tls = *tls;
    return session->start(configuration);
}

// The session reports nothing once its stop() returns; the run's end drops
// the connection events still queued and waits for the one being delivered.
int RtspClientImpl::stop() {
    // The session must stop first. If the run ended before, an event raised in between would be
    // tagged with the new run and delivered after stop(). In this order, an event queued in run 3
    // finds run 4 and is dropped.
    const int result = session->stop();
    gate.endRun();
    return result;
}

int RtspClientImpl::getState() { return session->getState(); }

int RtspClientImpl::addObserver(RtspClientObserver* value) {
    // Null removes the observer; later events are then dropped at the gate.
    gate.replace(value);
    return 0;
}

void RtspClientImpl::onVideoStreamConfig(const Quarnel::VideoStreamConfiguration& configuration) {
    gate.deliver([&](RtspClientObserver& target) {
        target.onVideoStreamConfig(this, configuration.width, configuration.height, configuration.frameRate,
                                   configuration.codec);
    });
}

void RtspClientImpl::onVideoFrame(const uint8_t* data, const unsigned int& size, const bool& keyFrame,
                                  uint64_t timestamp) {
    gate.deliver([&](RtspClientObserver& target) { target.onVideoFrame(this, data, size, keyFrame, timestamp); });
}

void RtspClientImpl::onAudioStreamConfig(const Quarnel::AudioStreamConfiguration& configuration) {
    gate.deliver([&](RtspClientObserver& target) {
        target.onAudioStreamConfig(this, configuration.sampleRate, configuration.channel, configuration.depth,
                                   configuration.codec);
    });
}

void RtspClientImpl::onAudioFrame(const uint8_t* data, const unsigned int& size, uint64_t timestamp) {
    gate.deliver([&](RtspClientObserver& target) { target.onAudioFrame(this, data, size, timestamp); });
}

template <typename Deliver>
void RtspClientImpl::postConnectionEvent(Deliver deliver) {
    // Without an observer the event is dropped now, so one that is added within the delay does not
    // get it.
    if (!gate.hasObserver()) return;
    std::shared_ptr<TaskQueue> queue = taskQueue.lock();
    if (!queue) return;
    std::weak_ptr<RtspClientImpl> self = weak_from_this();
    // The run is read here, when the event happens; read inside the task, it would match even
    // after a stop().
    queue->Async([self, run = gate.currentRun(), deliver = std::move(deliver)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Locked only after the sleep, so a waiting task does not keep the client alive. From here
        // the client lives through the callback, and if this is the last reference, it is
        // destroyed on the queue's thread.
        std::shared_ptr<RtspClientImpl> client = self.lock();
        if (!client) return;
        client->gate.deliverInRun(run, [&](RtspClientObserver& target) { deliver(target, client.get()); });
    });
}

void RtspClientImpl::onConnectError(const std::string& error) {
    // The text is copied, because the task runs after the caller's reference may have ended.
    postConnectionEvent([text = error](RtspClientObserver& target, RtspClientImpl* client) {
        target.onConnectError(client, text);
    });
}

void RtspClientImpl::onConnected() {
    postConnectionEvent([](RtspClientObserver& target, RtspClientImpl* client) { target.onConnected(client); });
}

}  // namespace Oblinor
