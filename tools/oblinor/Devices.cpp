// oblinor devices: browse for devices and list them, or follow their comings
// and goings with --watch (checked against the engine's list every two seconds
// and at the end, so the printed picture never drifts from it). The engine
// runs without control server and without advertising itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Commands.h"
#include "EngineSession.h"
#include "Output.h"
#include "Signals.h"

namespace oblinor {

namespace {

using nlohmann::json;

// A secure device also carries "secure" and its "fingerprint"; a plain one is listed as before.
json deviceJson(const Oblinor::Device& device) {
    json object = {{"name", device.info.name},          {"address", device.address},
                   {"uuid", device.uuid},               {"version", device.version},
                   {"os", device.info.os},              {"cpu", device.info.cpu},
                   {"ability", device.info.abilityType}, {"describe", device.info.describe}};
    if (device.secure) {
        object["secure"] = true;
        object["fingerprint"] = device.fingerprint;
    }
    return object;
}

std::string deviceText(const Oblinor::Device& device) {
    return inQuotes(device.info.name) + "  " + printable(device.address) + "  uuid " + printable(device.uuid) +
           "  version " + printable(device.version) + "  os " + inQuotes(device.info.os) + "  cpu " +
           inQuotes(device.info.cpu) + "  ability " + std::to_string(device.info.abilityType) + "  describe " +
           inQuotes(device.info.describe) +
           (device.secure ? "  secure fingerprint " + printable(device.fingerprint) : "");
}

// How often --watch compares what it printed with the engine's list.
constexpr std::chrono::seconds kResyncPeriod{2};

std::string identity(const Oblinor::Device& device) { return device.uuid + '\0' + device.address; }

// The devices that --watch has printed as present. Changes come from the
// engine's events (task-queue thread) and from comparisons with getDevices
// (main thread); a change is printed only when it changes the picture, so an
// event that a comparison already covered prints nothing.
class WatchedDevices {
public:
    void change(const Oblinor::Device& device, bool added, bool fromList) {
        std::lock_guard<std::mutex> lock(mutex);
        apply(device, added, fromList);
    }
    // Makes the picture the engine's list: what it lacks goes, what it holds comes.
    void resync(const std::vector<Oblinor::Device>& listed) {
        std::lock_guard<std::mutex> lock(mutex);
        std::map<std::string, Oblinor::Device> now;
        for (const auto& device : listed) now.emplace(identity(device), device);
        std::vector<Oblinor::Device> gone;
        for (const auto& [key, device] : shown)
            if (!now.count(key)) gone.push_back(device);
        for (const auto& device : gone) apply(device, false, true);
        for (const auto& device : listed) apply(device, true, true);
    }

private:
    void apply(const Oblinor::Device& device, bool added, bool fromList) {
        const std::string key = identity(device);
        if (added == (shown.count(key) != 0)) return;  // already so
        if (added) {
            shown.emplace(key, device);
        } else {
            shown.erase(key);
        }
        json object = deviceJson(device);
        object["event"] = added ? "device_add" : "device_remove";
        if (fromList) object["resync"] = true;
        output().emit(std::string(added ? "+ " : "- ") + deviceText(device), object);
    }

    std::mutex mutex;  // guards shown; held while a line is printed, so lines keep their order
    std::map<std::string, Oblinor::Device> shown;
};

}  // namespace

int runDevices(const Arguments& arguments) {
    StopSignals signals;
    ArgParser parser("oblinor devices [--interface IF]... [--watch] [--timeout S] [--find NAME]",
                     "Looks for Oblinor devices over multicast DNS and lists them (name, address, uuid,\n"
                     "version, os, cpu, ability, description; a secure device also with its certificate\n"
                     "fingerprint, to compare with what its owner sees). With --watch, prints every device that\n"
                     "comes or goes until Ctrl-C (or --timeout).");
    parser.option("interface", "IF", "interface to browse on (default: every interface)", true)
        .flag("watch", "print adds and removes as they happen")
        .option("timeout", "S", "seconds to look before listing (default 3; with --watch: no limit)")
        .option("find", "NAME", "wait only until a device of this name is found; fail if none is");
    addCommonOptions(parser);
    int code = parseCommandLine(parser, arguments);
    if (code >= 0) return code;
    double timeout = parser.has("watch") ? -1 : 3;
    if (parser.has("timeout") && !parseSeconds(parser.value("timeout"), timeout)) {
        output().failure("--timeout takes a number of seconds");
        return 2;
    }
    const bool watch = parser.has("watch");
    const std::string wanted = parser.value("find");
    const bool finding = parser.has("find");

    if (parser.values("interface").empty())
        output().diagnostic("oblinor: note: no --interface given: discovery runs on every network interface");
    EngineSession session;
    std::atomic<bool> found{false};
    WatchedDevices watched;
    session.setDeviceHook([&](const Oblinor::Device& device, bool added) {
        if (watch) watched.change(device, added, false);
        if (finding && added && device.info.name == wanted) {
            found = true;
            signals.notify();
        }
    });
    EngineSettings settings;
    settings.name = defaultDeviceName();
    settings.interfaces = parser.values("interface");
    settings.browse = true;
    std::string error;
    session.start(settings, error);

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeout >= 0)
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<int64_t>(timeout * 1000));
    auto isFound = [&] {
        if (!finding) return false;
        if (found) return true;
        // A device that was listed before this wait began does not come again as an event.
        std::vector<Oblinor::Device> devices;
        session.engine().getDevices(devices);
        return std::any_of(devices.begin(), devices.end(),
                           [&](const Oblinor::Device& d) { return d.info.name == wanted; });
    };
    if (watch) {
        // Now and then, and once at the end, the printed picture is checked
        // against the engine's list, so that it cannot drift from it.
        for (;;) {
            auto next = std::chrono::steady_clock::now() + kResyncPeriod;
            if (deadline && *deadline < next) next = *deadline;
            if (signals.waitUntil(isFound, next) || signals.stopped()) break;
            std::vector<Oblinor::Device> listed;
            session.engine().getDevices(listed);
            watched.resync(listed);
            if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
        }
    } else {
        signals.waitUntil(isFound, deadline);
    }

    std::vector<Oblinor::Device> devices;
    session.engine().getDevices(devices);
    if (watch) watched.resync(devices);
    session.stop();
    if (watch && !finding) return 0;

    std::sort(devices.begin(), devices.end(), [](const Oblinor::Device& a, const Oblinor::Device& b) {
        return a.info.name != b.info.name ? a.info.name < b.info.name : a.address < b.address;
    });
    if (finding) {
        devices.erase(std::remove_if(devices.begin(), devices.end(),
                                     [&](const Oblinor::Device& d) { return d.info.name != wanted; }),
                      devices.end());
        if (devices.empty()) {
            output().failure("no device named " + inQuotes(wanted) + " found");
            return 1;
        }
    }
    if (devices.empty()) output().text("no devices found");
    for (const auto& device : devices) {
        json object = deviceJson(device);
        object["event"] = "device";
        output().emit(deviceText(device), object);
    }
    return 0;
}

}  // namespace oblinor
