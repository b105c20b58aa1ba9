// The engine: the one object through which an application uses Oblinor.
//
// Engine::instance() hands out the process-wide engine, which lives until the
// process ends. initialize() starts logging, the control server and discovery;
// release() stops the network part again. Operations return 0; the create*
// operations return an empty reference while the engine is not initialised.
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
// engine's task-queue thread, one at a time and in order. onLog arrives on the
// thread that wrote the line (only when LogConfiguration::logOut was set).
// The observer must stay alive while it is set on the engine.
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
    virtual int initialize(const EngineConfiguration& configuration) = 0;
    // Stops the control server (answering requests in progress first; their
    // reads and writes get 2 s, so a peer that trickles cannot hold it), stops
    // browsing, withdraws the advertisement and shuts the logger down.
    virtual int release() = 0;
    virtual int setLogLevel(LOG_LEVEL level) = 0;
    // An empty host or port 0 turns the UDP log sink off.
    virtual int setLogUdpSink(const std::string& host, unsigned short port) = 0;
    virtual int getDevices(std::vector<Device>& devices) = 0;
    virtual std::shared_ptr<Controller> createController() = 0;
    virtual std::shared_ptr<RtspServer> createRtspServer() = 0;
    virtual std::shared_ptr<RtspClient> createRtspClient() = 0;
    // One observer each (not a list); null removes it. Not owned.
    virtual void addObserver(EngineObserver* observer) = 0;
    virtual void addControllerObserver(ControllerObserver* observer) = 0;
    // Microseconds of a monotonic clock.
    virtual int64_t getCurrentTimeInUs() = 0;
    virtual ~Engine() = default;
};

}  // namespace Oblinor
