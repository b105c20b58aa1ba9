// Engine lifecycle: the singleton, initialize and release, the log settings
// and the factories.
#include "engine/EngineImpl.h"

#include <cstdlib>
#include <mutex>

#include "Quarnel/Base.h"
#include "Quarnel/Logger.h"
#include "engine/Log.h"
#include "engine/Version.h"

namespace Oblinor {

Engine* Engine::instance() {
    // Constructed on first use (thread-safe), destroyed at process exit.
    static EngineImpl engine;
    return &engine;
}

EngineImpl::EngineImpl()
    : version(std::string(kEngineVersion)),
      taskQueue(std::make_shared<TaskQueue>()),
      deviceEvents(DeviceEvents::create(
          [queue = std::weak_ptr<TaskQueue>(taskQueue)](DeviceEvents::Task task) {
              if (std::shared_ptr<TaskQueue> alive = queue.lock()) alive->Async(std::move(task));
          },
          [this](bool added, const Device& device) { deliverDeviceEvent(added, device); })),
      registry(kServiceType, *this),
      controlServer(controllerObserver, controlHooks()) {}

EngineImpl::~EngineImpl() {
    // The process is exiting. The application's observers may be statics
    // destroyed before the engine, so nothing of the application is called
    // from here on: forget the observers (without waiting for calls in
    // progress, whose observer may be gone already) and take the log
    // forwarding off the logger, then stop the server thread and the services
    // so that nothing runs on a destroyed engine.
    engineObserver->forget();
    controllerObserver.forget();
    if (initialized || controlServer.started()) {
        Quarnel::ILogger::instance()->setOutputCallback(nullptr);
        release();
    }
}

int EngineImpl::getVersion(std::string& out) {
    out = version;
    return 0;
}

void EngineImpl::detachObserversAtExit() {
    // Registered after the engine was made, so it runs before the engine's
    // destructor, and after every observer made before initialize(): those
    // are still alive here, so the calls in progress on other threads are
    // waited for, and none begins after. Without it a static observer could
    // be destroyed while a server thread was still in one of its calls.
    static std::once_flag registered;
    std::call_once(registered, [] {
        std::atexit([] {
            auto* engine = static_cast<EngineImpl*>(Engine::instance());
            engine->engineObserver->replace(nullptr);
            engine->controllerObserver.replace(nullptr);
        });
    });
}

void EngineImpl::installLogForwarding() {
    // Holds the observer, not the engine: a line written on a thread of the
    // companion's may still be on its way here while the process exits and
    // the engine is destroyed.
    Quarnel::ILogger::instance()->setOutputCallback([guarded = engineObserver](const std::string& line) {
        ObserverGate<EngineObserver>::Call observer(*guarded);
        if (observer) observer->onLog(line);
    });
}

int EngineImpl::initialize(const EngineConfiguration& given) {
    std::string interfaceText;
    if (!initialized) {
        detachObserversAtExit();
        Quarnel::LoggerConfiguration loggerConfiguration;
        loggerConfiguration.level = given.log.level;
        loggerConfiguration.logPath = given.log.logPath;
        loggerConfiguration.logName = given.log.logName;
        if (given.log.logOut) {
            loggerConfiguration.ownOutput = false;
            installLogForwarding();
        }
        Quarnel::ILogger::instance()->configure(loggerConfiguration);

        if (!given.security.stateDirectory.empty()) {
            std::string error;
            secure = SecureMode::open(given.security, error);
            if (!secure) {
                OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, "Engine secure mode cannot start: ", error);
                Quarnel::ILogger::instance()->shutdown();
                return -1;
            }
            OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Engine secure mode fingerprint: ", secure->identity().fingerprint,
                        " paired peers: ", secure->trust().list().size());
        }

        if (given.enableBeingControlled) controlServer.start(given.controlPort, secure);

        interfaceText = startDiscovery(given);

        configuration = given;
        initialized = true;
    }

    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Engine Version ", version, " Oblinor commit: ", kOblinorRevision,
                " Quarnel commit: ", kQuarnelRevision, " uuid:", uuid);
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Engine initialize name: ", given.info.name,
                " type: ", given.info.abilityType, " enable search: ", given.enableSearch,
                " enable being controlled: ", given.enableBeingControlled,
                " enable being searched: ", given.enableBeingSearched, " control port: ", given.controlPort,
                " log out:", given.log.logOut, " log name:", given.log.logPath, "/", given.log.logName,
                "interface name: ", interfaceText);
    return 0;
}

int EngineImpl::release() {
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Engine release");
    initialized = false;
    controlServer.stop();
    stopDiscovery();
    secure.reset();
    Quarnel::ILogger::instance()->shutdown();
    return 0;
}

int EngineImpl::setLogLevel(LOG_LEVEL level) {
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Engine setLogLevel ", level);
    Quarnel::ILogger::instance()->setLevel(level);
    return 0;
}

int EngineImpl::setLogUdpSink(const std::string& host, unsigned short port) {
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Engine setLogUdpSink ", host, ":", port);
    Quarnel::ILogger::instance()->setUdpSink(host, port);
    return 0;
}

int EngineImpl::getDevices(std::vector<Device>& out) {
    DeviceRegistry::Snapshot snapshot = registry.snapshot();
    out = std::move(snapshot.devices);
    // Written after the registry is unlocked: the line may reach an onLog that lists the devices itself.
    OBLINOR_LOG(LOG_LEVEL_DEBUG, kEngineLog, "getDevices size:", snapshot.sources);
    return 0;
}

void EngineImpl::addObserver(EngineObserver* observer) { engineObserver->replace(observer); }

void EngineImpl::addControllerObserver(ControllerObserver* observer) { controllerObserver.replace(observer); }

int64_t EngineImpl::getCurrentTimeInUs() { return Quarnel::Base::getCurrentTimeInUs(); }

int EngineImpl::getSecureIdentity(std::string& fingerprint, std::string& pairingCode) {
    if (!secure) return -1;
    fingerprint = secure->identity().fingerprint;
    pairingCode = secure->pairingCode();
    return 0;
}

int EngineImpl::getPairings(std::vector<Pairing>& pairings) {
    if (!secure) return -1;
    pairings = secure->trust().list();
    return 0;
}

int EngineImpl::revokePairing(const std::string& fingerprint) {
    if (!secure) return -1;
    std::string error;
    if (!secure->trust().revoke(fingerprint, error)) {
        OBLINOR_LOG(LOG_LEVEL_ERROR, kEngineLog, "Engine revokePairing failed: ", error);
        return -1;
    }
    OBLINOR_LOG(LOG_LEVEL_INFO, kEngineLog, "Engine revokePairing ", fingerprint);
    return 0;
}

}  // namespace Oblinor
