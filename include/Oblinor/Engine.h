// The engine: the one object through which an application uses Oblinor.
//
// Engine::instance() hands out the process-wide engine, which lives until the
// process ends. initialize() starts logging, the control server and discovery;
// release() stops the network part again. Operations return 0; the create*
// operations return an empty reference while the engine is not initialised.
//
// A process may end without release(): the engine is then destroyed after the
// application's statics made after the first instance() call, so it first
// forgets both observers and stops forwarding log lines, and only then
// releases. No observer is called while the process exits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Oblinor/Export.h"
#include "Oblinor/Records.h"

namespace Oblinor {

class Controller;
class ControllerObserver;
class RtspServer;
class RtspClient;

// Implemented by the application. onDeviceAdd and onDeviceRemove arrive on the
// engine's task-queue thread, one at a time and in order; none is lost, so
// once they stop the observer's picture is what getDevices lists. Only an
// observer that falls far behind (hundreds of changes waiting) is spared a
// device that came and went meanwhile: it hears of neither. onLog arrives on
// the thread that wrote the line (only when LogConfiguration::logOut was set),
// which for the multicast-DNS stack's own work is a companion thread that holds
// no lock of the engine.
//
// The engine does not own the observer. Once addObserver(nullptr) (or
// addObserver with another observer) returns, no call of the replaced observer
// is in progress and none begins, so it can be safely destroyed. To give that,
// addObserver waits for the callbacks running on other threads: do not call it
// while holding a lock that the callbacks take. Called from inside one of the
// observer's own callbacks, it does not wait for that callback (nor for other
// callbacks doing the same at that moment): it returns, and no further call is
// made. release() does not let the observer go: device events queued before it
// may still arrive after it returns, and the next initialize uses the observer
// again; remove the observer before destroying it.
class OBLINOR_API EngineObserver {
public:
    virtual void onDeviceAdd(const Device& device) = 0;
    virtual void onDeviceRemove(const Device& device) = 0;
    virtual void onLog(const std::string& line) = 0;
    virtual ~EngineObserver() = default;
};

class OBLINOR_API Engine {
public:
    // The process's only engine, created on the first call (thread-safe).
    static Engine* instance();

    virtual int getVersion(std::string& version) = 0;
    // A first call sets everything up; later calls until release() only log.
    // -1 (one log line says why) when secure mode cannot start with its state
    // directory (see SecurityConfiguration): nothing is started then.
    virtual int initialize(const EngineConfiguration& configuration) = 0;
    // Stops the control server (answering requests in progress first; their
    // reads and writes get 2 s, so a peer that trickles cannot hold it), stops
    // browsing, withdraws the advertisement and shuts the logger down. Since it
    // waits for the requests in progress, it must not be called from a
    // ControllerObserver callback.
    virtual int release() = 0;
    virtual int setLogLevel(LOG_LEVEL level) = 0;
    // An empty host or port 0 turns the UDP log sink off.
    virtual int setLogUdpSink(const std::string& host, unsigned short port) = 0;
    // The devices found, by interface. An initialize that browses an
    // interface again refreshes its part of the list: about a second later,
    // devices that left it while the engine was released are gone. A device
    // whose address is not on the network of the interface it was heard on is
    // never listed.
    virtual int getDevices(std::vector<Device>& devices) = 0;
    virtual std::shared_ptr<Controller> createController() = 0;
    virtual std::shared_ptr<RtspServer> createRtspServer() = 0;
    virtual std::shared_ptr<RtspClient> createRtspClient() = 0;
    // One observer each (not a list); null removes it. Not owned. Each returns
    // once the observer it replaces is no longer called (see EngineObserver and
    // ControllerObserver for what that waits for).
    virtual void addObserver(EngineObserver* observer) = 0;
    virtual void addControllerObserver(ControllerObserver* observer) = 0;
    // Microseconds of a monotonic clock.
    virtual int64_t getCurrentTimeInUs() = 0;
    // Secure mode (see SecurityConfiguration). -1 while the engine is not
    // initialised in secure mode.
    // This engine's certificate fingerprint and the code that pairs with it.
    virtual int getSecureIdentity(std::string& fingerprint, std::string& pairingCode) = 0;
    // The peers this engine trusts, oldest first.
    virtual int getPairings(std::vector<Pairing>& pairings) = 0;
    // Stops trusting the peer: its next connection or request is refused.
    // -1 when it was not paired.
    virtual int revokePairing(const std::string& fingerprint) = 0;
    virtual ~Engine() = default;
};

}  // namespace Oblinor
