// The process-wide engine.
//
// Threads: the application's threads call the Engine operations (initialize
// and release one at a time); `serverThread` runs the control server, whose
// worker pool calls the ControllerObserver; the mDNS services' threads deliver
// record batches to mDNSRerodFunc; `taskQueue`'s worker delivers the
// EngineObserver's device events. `devicesMutex` guards `devices` and is taken
// before the task queue's own locks. The two observer pointers are atomics.
//
// The member functions are defined in the file of the concern they serve:
// lifecycle here (EngineImpl.cpp), the control server in src/control, discovery
// and the device registry in src/discovery.
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Oblinor/Engine.h"
#include "Quarnel/mDNS.h"
#include "engine/TaskQueue.h"

namespace httplib {
class Server;
}

namespace Oblinor {

// The multicast-DNS service type of every engine.
inline constexpr const char* kServiceType = "_quarnel_restfull_api._tcp";

class EngineImpl final : public Engine {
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

    // Control server (src/control): the body of serverThread, and the
    // registration of the routes of each HTTP method.
    void run(int port);
    void handleGet();
    void handlePut();
    void handlePost();
    void handleDelete();

    // Device registry (src/discovery): takes one record batch of a source.
    void mDNSRerodFunc(const std::string& source, const std::vector<Quarnel::mDNSRecord>& records);

    // The identifier of this engine instance (changes with every first-time initialize).
    const std::string& instanceUuid() const { return uuid; }
    EngineObserver* currentObserver() const { return engineObserver.load(); }
    ControllerObserver* currentControllerObserver() const { return controllerObserver.load(); }
    // The task queue, for work that must run after the tasks already posted.
    std::shared_ptr<TaskQueue> sharedTaskQueue() const { return taskQueue; }

private:
    // initialize step 5 and release step 3 (src/control).
    void startControlServer(int port);
    void stopControlServer();
    // initialize steps 6 to 8 and release steps 4 and 5 (src/discovery);
    // startDiscovery returns the interface text of the initialize log line.
    std::string startDiscovery(const EngineConfiguration& configuration);
    void stopDiscovery();
    // Posts the log line and observer call of one registry change (src/discovery).
    void postDeviceEvent(bool added, const Device& device);

    void installLogForwarding();

    bool initialized = false;
    std::string uuid;
    std::string version;
    std::mutex devicesMutex;
    std::thread serverThread;
    std::future<void> serverFinished;   // ready once run() has returned (src/control)
    EngineConfiguration configuration;
    std::atomic<EngineObserver*> engineObserver{nullptr};
    std::atomic<ControllerObserver*> controllerObserver{nullptr};
    std::map<std::string, std::vector<Device>> devices;
    std::vector<std::shared_ptr<Quarnel::ImDNSService>> mdnsServices;
    std::shared_ptr<httplib::Server> server;
    std::shared_ptr<TaskQueue> taskQueue;
};

}  // namespace Oblinor
