#include "EngineSession.h"

#include <atomic>
#include <mutex>
#include <unistd.h>

#include "Output.h"

namespace oblinor {

namespace {

// Hooks run with their own lock held, so that replacing a hook (stop() drops
// them) waits for a call in progress: the hook may capture objects of the
// command that are gone once it returns, and the engine's task queue delivers
// device events late, even after release().
class ToolObserver final : public Oblinor::EngineObserver {
public:
    void onDeviceAdd(const Oblinor::Device& device) override { device_(device, true); }
    void onDeviceRemove(const Oblinor::Device& device) override { device_(device, false); }
    void onLog(const std::string& line) override {
        if (output().verbose()) output().diagnostic(line);
        int level = 0;
        std::string message;
        if (!parseLogLine(line, level, message)) return;
        if (level <= 2) {
            std::lock_guard<std::mutex> lock(errorMutex_);
            lastError_ = message;
        }
        std::lock_guard<std::mutex> lock(logMutex_);
        if (logHook_) logHook_(level, message);
    }

    void setDeviceHook(DeviceHook hook) {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        deviceHook_ = std::move(hook);
    }
    void setLogHook(LogHook hook) {
        std::lock_guard<std::mutex> lock(logMutex_);
        logHook_ = std::move(hook);
    }
    std::string lastError() const {
        std::lock_guard<std::mutex> lock(errorMutex_);
        return lastError_;
    }
    void clearError() {
        std::lock_guard<std::mutex> lock(errorMutex_);
        lastError_.clear();
    }

private:
    void device_(const Oblinor::Device& device, bool added) {
        std::lock_guard<std::mutex> lock(deviceMutex_);
        if (deviceHook_) deviceHook_(device, added);
    }

    std::mutex deviceMutex_;  // guards deviceHook_ and is held while it runs
    DeviceHook deviceHook_;
    std::mutex logMutex_;  // guards logHook_ and is held while it runs
    LogHook logHook_;
    mutable std::mutex errorMutex_;  // guards lastError_
    std::string lastError_;
};

// An observer kept by retire() until its caller is gone.
struct Retired {
    std::shared_ptr<void> observer;
    std::weak_ptr<void> caller;
};

// Namespace-scope objects: constructed before main, so destroyed only after
// the engine singleton (created during main) has joined its threads.
ToolObserver g_observer;
std::mutex g_retiredMutex;  // guards g_retired
std::vector<Retired> g_retired;

}  // namespace

bool parseLogLine(const std::string& line, int& level, std::string& message) {
    // "YYYY-MM-DD HH:MM:SS.mmm LEVEL Tag: message (source:line)"
    size_t first = line.find(' ');
    size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    size_t third = second == std::string::npos ? second : line.find(' ', second + 1);
    if (third == std::string::npos) return false;
    std::string name = line.substr(second + 1, third - second - 1);
    if (name == "ERROR") level = 2;
    else if (name == "WARN") level = 3;
    else if (name == "INFO") level = 4;
    else if (name == "DEBUG") level = 5;
    else if (name.size() > 1 && name[0] == 'L') level = std::atoi(name.c_str() + 1);
    else return false;
    size_t colon = line.find(": ", third + 1);
    if (colon == std::string::npos) return false;
    message = line.substr(colon + 2);
    size_t source = message.rfind(" (");
    if (source != std::string::npos && !message.empty() && message.back() == ')') message.erase(source);
    return true;
}

std::string defaultDeviceName() {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "host");
    std::string name = std::string("oblinor-") + host + "-" + std::to_string(getpid());
    if (name.size() > 63) name = name.substr(name.size() - 63);
    return name;
}

EngineSession::~EngineSession() { stop(); }

void EngineSession::setDeviceHook(DeviceHook hook) { g_observer.setDeviceHook(std::move(hook)); }
void EngineSession::setLogHook(LogHook hook) { g_observer.setLogHook(std::move(hook)); }

bool EngineSession::start(const EngineSettings& settings, std::string& error) {
    Oblinor::EngineConfiguration configuration;
    configuration.enableBeingControlled = settings.control;
    configuration.enableBeingSearched = settings.advertise;
    configuration.enableSearch = settings.browse;
    configuration.controlPort = settings.controlPort;
    configuration.networkInterfaceNames = settings.interfaces;
    configuration.log.logOut = true;  // lines come to the observer, not straight to standard error
    configuration.log.level = static_cast<Oblinor::LOG_LEVEL>(settings.logLevel);
    if (!settings.logDir.empty()) {
        configuration.log.logPath = settings.logDir;
        configuration.log.logName = "oblinor.log";
    }
    configuration.info = settings.info;
    configuration.info.name = settings.name;
    configuration.security.stateDirectory = settings.stateDir;
    configuration.security.pairingCode = settings.pairingCode;

    Oblinor::Engine& e = engine();
    e.addObserver(&g_observer);
    const int initialized = e.initialize(configuration);
    started_ = true;
    if (!settings.stateDir.empty() && initialized != 0) {
        error = reason("secure mode could not start with the state in " + settings.stateDir);
        return false;
    }
    return true;
}

bool EngineSession::secureIdentity(std::string& fingerprint, std::string& pairingCode) {
    return engine().getSecureIdentity(fingerprint, pairingCode) == 0;
}

void EngineSession::stop() {
    if (!started_) return;
    started_ = false;
    engine().release();
    g_observer.setDeviceHook(nullptr);
    g_observer.setLogHook(nullptr);
}

std::string EngineSession::version() {
    std::string text;
    engine().getVersion(text);
    return text;
}

std::string EngineSession::lastError() const { return g_observer.lastError(); }
void EngineSession::clearError() { g_observer.clearError(); }

std::string EngineSession::reason(const std::string& fallback) const {
    std::string last = lastError();
    return last.empty() ? fallback : fallback + " (" + last + ")";
}

void EngineSession::retire(std::shared_ptr<void> observer, std::weak_ptr<void> caller) {
    std::vector<std::shared_ptr<void>> freed;
    {
        std::lock_guard<std::mutex> lock(g_retiredMutex);
        if (observer) g_retired.push_back({std::move(observer), std::move(caller)});
        for (auto it = g_retired.begin(); it != g_retired.end();) {
            if (it->caller.expired()) {
                freed.push_back(std::move(it->observer));
                it = g_retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Seeing the caller expired was a plain read of its count; whatever the
    // caller's last thread did with the observer happened before the count
    // dropped (a release), and this fence orders it before the destruction.
    // (ThreadSanitizer has no fences; the tool's TSan tests stream nothing.)
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    freed.clear();  // outside the lock: a destructor may take its time
}

std::size_t EngineSession::retiredCount() {
    std::lock_guard<std::mutex> lock(g_retiredMutex);
    return g_retired.size();
}

bool startLocalSession(EngineSession& session, const std::string& stateDir) {
    EngineSettings settings;
    settings.name = defaultDeviceName();
    settings.interfaces = {"lo"};  // no discovery is needed; keep its stack off the network
    settings.stateDir = stateDir;
    std::string error;
    if (session.start(settings, error)) return true;
    output().failure(error);
    return false;
}

std::shared_ptr<Oblinor::Controller> startController(EngineSession& session, const std::string& stateDir) {
    if (!startLocalSession(session, stateDir)) return nullptr;
    auto controller = session.engine().createController();
    if (!controller) output().failure(session.reason("the engine could not create a controller"));
    return controller;
}

}  // namespace oblinor
