// The one engine of an `oblinor` process, set up from the command line.
//
// The engine's observer is a namespace-scope object that outlives the engine
// singleton, so device events that the engine's task queue delivers late (even
// after release()) always find it. Library log lines reach the tool through
// that observer (LogConfiguration::logOut): with --verbose they are printed on
// standard error, and the latest error line is kept as the reason of a failed
// operation.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Oblinor/Oblinor.h"

namespace oblinor {

struct EngineSettings {
    std::string name;
    int controlPort = 9898;
    std::vector<std::string> interfaces;  // empty: every interface
    bool control = false;
    bool advertise = false;
    bool browse = false;
    std::string logDir;  // empty: no log file
    int logLevel = 4;
    Oblinor::DeviceInformation info;  // name is taken from `name`
    // Secure mode when not empty: the identity and trusted peers live there.
    std::string stateDir;
    std::string pairingCode;  // empty: the engine makes one
};

using DeviceHook = std::function<void(const Oblinor::Device& device, bool added)>;
using LogHook = std::function<void(int level, const std::string& message)>;

class EngineSession {
public:
    EngineSession() = default;
    ~EngineSession();
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    // Device events and log lines go to the hooks from now on (until stop()).
    void setDeviceHook(DeviceHook hook);
    void setLogHook(LogHook hook);
    // False with `error` set when a secure engine (settings.stateDir) could
    // not open its state; a plain engine always starts.
    bool start(const EngineSettings& settings, std::string& error);
    // Releases the engine; safe to call twice. Hooks are dropped.
    void stop();
    Oblinor::Engine& engine() { return *Oblinor::Engine::instance(); }
    std::string version();
    // A secure engine's fingerprint and pairing code; false in plain mode.
    bool secureIdentity(std::string& fingerprint, std::string& pairingCode);

    // The message of the latest error line (level 2) since clearError().
    std::string lastError() const;
    void clearError();
    // `fallback` with the library's latest error line appended when there is one.
    std::string reason(const std::string& fallback) const;

    // Keeps `observer`, an object that the library calls back, until the
    // library has destroyed `caller`, the object that calls it: from then on
    // no call into the observer is in progress or can come. Observers are
    // freed on the thread of a later retire() (this one included), or at
    // exit after the engine has stopped its threads. Call it from the tool's
    // own threads or a control request, never from an RTSP server's or
    // client's callback (its observer may be the one freed).
    static void retire(std::shared_ptr<void> observer, std::weak_ptr<void> caller);
    // Observers that retire() still keeps.
    static std::size_t retiredCount();

private:
    bool started_ = false;
};

// A default device name: "oblinor-" + host name + "-" + process id.
std::string defaultDeviceName();

// Starts `session` on this host only, with no discovery and no control
// server (secure mode with the identity and pins in stateDir when set); false
// after printing why not.
bool startLocalSession(EngineSession& session, const std::string& stateDir);
// startLocalSession, then the session's Controller; null after printing why not.
std::shared_ptr<Oblinor::Controller> startController(EngineSession& session, const std::string& stateDir);

// Splits a logger line into level and message; false when it has another form.
bool parseLogLine(const std::string& line, int& level, std::string& message);

}  // namespace oblinor
