// The process-wide engine: the lifecycle, and the objects of its subsystems.
//
// What it owns:
// - registry (DeviceRegistry): the devices per source; its own lock guards them.
// - deviceEvents (DeviceEvents): the registry's changes on their way to the
//   EngineObserver, delivered by taskQueue's worker; its own lock.
// - controlServer (ControlServer): the HTTP control server and its thread.
// - mdnsServices: one advertising and browsing mDNS service per interface.
// - engineObserver and controllerObserver (ObserverGate): the observers,
//   and the calls of them in progress; their own lock.
// - taskQueue: one worker for device events, deferred log lines and the
//   media wrappers' events.
// - secure (SecureMode): in secure mode, the identity and trusted peers,
//   shared with the control server, the controllers and the media sessions.
//
// Threads: the application's threads call the Engine operations; initialize
// and release run one at a time and alone touch `initialized`, `uuid`,
// `configuration`, `secure`, `mdnsServices` and start or stop controlServer, so these
// need no lock. The mDNS services' threads deliver record batches to
// mDNSRerodFunc; the control server's workers call the ControllerObserver;
// taskQueue's worker delivers the EngineObserver's device events; onLog runs
// on whichever thread wrote the line. No lock of ours is held while an
// observer is called or a line is logged, except that the registry's lock is
// held while deviceEvents queues a change (it logs nothing and calls nobody).
//
// The member functions are defined in the file of the concern they serve:
// lifecycle here (EngineImpl.cpp), the control server's side in
// src/control/EngineServer.cpp, discovery in src/discovery/EngineDiscovery.cpp,
// the media factories in src/media/EngineMedia.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Oblinor/Controller.h"
#include "Oblinor/Engine.h"
#include "Quarnel/StreamConfiguration.h"
#include "Quarnel/mDNS.h"
#include "control/ControlServer.h"
#include "discovery/DeviceEvents.h"
#include "discovery/DeviceRegistry.h"
#include "engine/ObserverGate.h"
#include "engine/TaskQueue.h"
#include "secure/SecureMode.h"

namespace Oblinor {

// The multicast-DNS service type of every engine.
inline constexpr const char* kServiceType = "_quarnel_restfull_api._tcp";

class EngineImpl final : public Engine, private DeviceRegistry::EventSink {
public:
    EngineImpl();
    ~EngineImpl() override;

    int getVersion(std::string& version) override;
    int initialize(const EngineConfiguration& configuration) override;
    int release() override;
    int setLogLevel(LOG_LEVEL level) override;
    int setLogUdpSink(const std::string& host, unsigned short port) override;
    int getDevices(std::vector<Device>& devices) override;
    std::shared_ptr<Controller> createController() override;
    std::shared_ptr<RtspServer> createRtspServer() override;
    std::shared_ptr<RtspClient> createRtspClient() override;
    void addObserver(EngineObserver* observer) override;
    void addControllerObserver(ControllerObserver* observer) override;
    int64_t getCurrentTimeInUs() override;
    int getSecureIdentity(std::string& fingerprint, std::string& pairingCode) override;
    int getPairings(std::vector<Pairing>& pairings) override;
    int revokePairing(const std::string& fingerprint) override;

    // Forwarders to controlServer (src/control): the body of its thread, and
    // the registration of the routes of each HTTP method.
    void run(int port);
    void handleGet();
    void handlePut();
    void handlePost();
    void handleDelete();

    // Hands one record batch of a source to the registry (src/discovery).
    void mDNSRerodFunc(const std::string& source, const std::vector<Quarnel::mDNSRecord>& records);

    // The identifier of this engine instance (changes with every first-time initialize).
    const std::string& instanceUuid() const { return uuid; }
    // The secure mode's identity, trusted peers and TLS contexts while
    // initialised in secure mode; null in plain mode. Controllers and media
    // sessions keep the one they were made with.
    std::shared_ptr<SecureMode> secureMode() const { return secure; }
    // The task queue, for work that must run after the tasks already posted.
    std::shared_ptr<TaskQueue> sharedTaskQueue() const { return taskQueue; }
    // The identity that the RTSP servers and clients made from now on run
    // under (rtsps://, see Quarnel::TlsIdentity), or none: plain RTSP.
    // (src/media). Trust is asked of the trusted peers at each connection.
    std::optional<Quarnel::TlsIdentity> rtspTls() const;

private:
    // DeviceRegistry::EventSink (src/discovery): queue the change on deviceEvents.
    void deviceAdded(const Device& device) override;
    void deviceRemoved(const Device& device) override;
    // The log line and observer call of one change, on taskQueue's worker (src/discovery).
    void deliverDeviceEvent(bool added, const Device& device);

    // Advertising and browsing on each interface (src/discovery);
    // startDiscovery returns the interface text of the initialize log line.
    std::string startDiscovery(const EngineConfiguration& configuration);
    void stopDiscovery();
    // What the control routes may change in the engine (src/control).
    ControlHooks controlHooks();

    void installLogForwarding();
    static void detachObserversAtExit();

    // Destroyed in reverse order: the control server and the registry first,
    // then the task queue (whose worker may still deliver to the observers),
    // the observers last. The log forwarding shares engineObserver, since the
    // logger may still be calling it then.
    const std::shared_ptr<ObserverGate<EngineObserver>> engineObserver =
        std::make_shared<ObserverGate<EngineObserver>>();
    ObserverGate<ControllerObserver> controllerObserver;
    bool initialized = false;
    std::string uuid;
    const std::string version;
    EngineConfiguration configuration;
    std::shared_ptr<SecureMode> secure;
    std::shared_ptr<TaskQueue> taskQueue;
    std::shared_ptr<DeviceEvents> deviceEvents;
    DeviceRegistry registry;
    std::vector<std::shared_ptr<Quarnel::ImDNSService>> mdnsServices;
    ControlServer controlServer;
};

}  // namespace Oblinor
